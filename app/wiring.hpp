#pragma once
// Connects the subsystems to the shell: the download hook, the notification context.
#include <memory>

#include "downloads/downloads.hpp"
#include "notify/notify.hpp"
#include "shell/shell.hpp"

namespace app {

shell::DownloadHook download_hook(shell::App& app, const std::optional<url::Url>& deployment,
                                  std::shared_ptr<downloads::PendingDownloads> pending);
const notify::NotifyEnv& notify_env(shell::App& app);

}  // namespace app
