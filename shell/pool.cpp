#include "shell/pool.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace shell {

ThreadPool::ThreadPool(std::string name, unsigned max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

base::Status ThreadPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Each queued task needs an idle thread of its own: one idle thread that two tasks arrive
    // for takes only one of them, and the other would wait behind it, however long it runs.
    // Threads are started on demand, up to the cap, so an idle app keeps none.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& error) {
            // Nobody would run the task: the caller answers with its own failure instead.
            queue_.pop_back();
            return base::fail("no thread could be started: " + error.code().message());
        }
        ++threads_;
    }
    lock.unlock();
    ready_.notify_one();
    return {};
}

unsigned ThreadPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void ThreadPool::work() {
    // The name is cut to the 15 characters a thread's name holds; a name that cannot be set
    // only makes the thread harder to tell apart.
    (void)pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace shell
