#include <unistd.h>

#include <system_error>

#include "shell/impl.hpp"

namespace shell {

ThreadPool::ThreadPool(std::string name, unsigned max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

Status ThreadPool::submit(std::function<void()> task) {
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
            return fail("no thread could be started: " + error.code().message());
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

Status App::spawn(std::function<void()> task) {
    return impl_->workers->submit(std::move(task));
}

Status App::spawn_blocking(std::function<void()> task) {
    return impl_->blocking->submit(std::move(task));
}

void App::post_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // An idle source on the default context is thread-safe to add and always runs
    // later, never inside the caller's stack, which keeps engine callbacks re-entrancy free.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ResourceTable::close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    items_.erase(rid);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with backtracking to the last star: linear in practice and
    // never recursive, whatever the page sends.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace shell
