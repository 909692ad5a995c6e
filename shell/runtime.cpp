#include "shell/impl.hpp"

namespace shell {

base::Status App::spawn(std::function<void()> task) {
    return impl_->workers->submit(std::move(task));
}

base::Status App::spawn_blocking(std::function<void()> task) {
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

}  // namespace shell
