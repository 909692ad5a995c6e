#pragma once
// Connects the subsystems to the shell: the download hook, the notification context.
#include <memory>

#include "downloads/downloads.hpp"
#include "notify/notify.hpp"
#include "shell/shell.hpp"

namespace app {

shell::DownloadHook download_hook(shell::App& app, const std::optional<url::Url>& deployment,
                                  std::shared_ptr<downloads::PendingDownloads> pending);
const notify::NotifyContext& notify_context(shell::App& app);

}  // namespace app
