#include "base/launch.hpp"

namespace base {
namespace {

struct FilePath {
    std::string_view folder;  // without the trailing slash; empty for the root
    std::string_view name;
};

// Splits an absolute file path into its folder and its file name; nothing for anything else.
bool split(std::string_view path, FilePath& out) {
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string_view::npos ||
        slash + 1 == path.size())
        return false;
    out = FilePath{path.substr(0, slash), path.substr(slash + 1)};
    return true;
}

// The libexec folder beside the launcher's folder: both sit in the same parent.
std::string libexec_of(std::string_view folder) {
    return std::string(folder.substr(0, folder.rfind('/'))) + "/libexec/";
}

bool present(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string app_of_launcher(std::string_view launcher) {
    FilePath path;
    if (!split(launcher, path)) return {};
    return libexec_of(path.folder) + std::string(path.name);
}

std::string handover_of_launcher(std::string_view launcher) {
    FilePath path;
    if (!split(launcher, path)) return {};
    return libexec_of(path.folder) + std::string(path.name) + std::string(kHandoverSuffix);
}

std::string app_of_handover(std::string_view handover) {
    FilePath path;
    if (!split(handover, path) || path.name.size() <= kHandoverSuffix.size() ||
        !path.name.ends_with(kHandoverSuffix))
        return {};
    return std::string(path.folder) + "/" +
           std::string(path.name.substr(0, path.name.size() - kHandoverSuffix.size()));
}

std::string launch_target(const char* appimage, const char* launcher, std::string_view executable) {
    if (present(appimage)) return appimage;
    if (present(launcher)) return launcher;
    return std::string(executable);
}

}  // namespace base
