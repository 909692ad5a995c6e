#pragma once
// The app's pools of threads for work that must not hold up the main thread. Plain C++: the
// pools know nothing of the toolkit or the engine.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "shell/invoke.hpp"

namespace shell {

// Threads, started on demand up to a cap, taking tasks from one queue. The threads are
// detached and live until the process ends, so a task still running at exit is never joined
// (and a pool must never be destroyed).
class ThreadPool {
  public:
    // Each thread carries the pool's name (at most 15 characters), which `ps -T` and debuggers
    // show.
    ThreadPool(std::string name, unsigned threads);
    // Queues the task; an error when it needed a new thread and none could be started, in which
    // case the task is dropped without running.
    [[nodiscard]] base::Status submit(std::function<void()> task);
    // Threads waiting for work.
    [[nodiscard]] unsigned idle_threads() const;

  private:
    void work();
    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    unsigned idle_ = 0;
    unsigned threads_ = 0;
    unsigned max_threads_;
};

}  // namespace shell
