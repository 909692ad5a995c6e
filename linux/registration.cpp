// Registers an AppImage start with the desktop: a desktop entry in the user's data directory,
// the icons in the user's hicolor theme, the desktop database and the default handler of the
// app's own URL scheme. The file-system work runs in the background (the app's pool for blocking
// work) so start-up never waits.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/stderr.hpp"
#include "linux/linux.hpp"
#include "linux/process.hpp"

namespace linux_integration {
namespace {

constexpr std::string_view kScheme = "olvex";
constexpr std::string_view kFailurePrefix = "Could not register the app with the desktop: ";

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

base::Status write_file(const std::string& path, std::string_view text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::fail(base::os_error(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return base::fail(base::os_error(err));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return base::fail(base::os_error(errno));
    return {};
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the AppImage's icons, size by size, into the user's hicolor theme: in every size that
// has the icon named after the executable (the desktop entry's and notifications' icon name),
// that icon and the AppImage's other icons of that size (the application id's name, which
// desktops that know the app by its id look up). Icons are a nicety: every failure here is
// ignored.
void copy_icons(const std::string& data_dir, const std::string& exe_name,
                const std::string& appdir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path theme = fs::path(appdir) / "usr/share/icons/hicolor";
    fs::directory_iterator it(theme, ec), end;
    if (ec) return;
    const std::string icon = exe_name + ".png";
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path apps = it->path() / "apps";
        if (!is_regular_file((apps / icon).string())) continue;
        const fs::path dst_dir =
            fs::path(data_dir) / "icons/hicolor" / it->path().filename() / "apps";
        std::error_code dir_ec;
        fs::create_directories(dst_dir, dir_ec);
        if (dir_ec) continue;
        std::error_code list_ec;
        for (fs::directory_iterator f(apps, list_ec), fend; !list_ec && f != fend;
             f.increment(list_ec)) {
            const fs::path src = f->path();
            if (src.extension() != ".png" || !is_regular_file(src.string())) continue;
            std::error_code copy_ec;
            fs::copy_file(src, dst_dir / src.filename(), fs::copy_options::overwrite_existing,
                          copy_ec);
        }
    }
}

std::optional<std::string> account_home() {
    struct passwd pw;
    struct passwd* result = nullptr;
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir ||
        !*pw.pw_dir)
        return std::nullopt;
    return std::string(pw.pw_dir);
}

}  // namespace

std::string desktop_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : base::decode_utf8(base::utf8_lossy(text))) {
        switch (cp) {
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                if (is_control(cp))
                    out.push_back(' ');
                else
                    base::append_utf8(out, cp);
        }
    }
    // Readers of the entry drop white space at the start of a value; "\s" is the format's
    // escape for a space that must stay.
    if (out.starts_with(' ')) out.replace(0, 1, "\\s");
    return out;
}

base::Result<std::string> exec_value(std::string_view appimage_path) {
    // A desktop entry is UTF-8 text: a path that is not would be written with replacement
    // characters and name a file that does not exist.
    if (!base::is_valid_utf8(appimage_path))
        return base::fail("the AppImage's path is not valid UTF-8; move or rename it");
    const std::string path(appimage_path);
    bool control = false, plain = !path.empty();
    for (const char32_t cp : base::decode_utf8(path)) {
        control = control || is_control(cp);
        const bool safe = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') ||
                          (cp >= U'0' && cp <= U'9') || cp == U'+' || cp == U'-' || cp == U'.' ||
                          cp == U'/' || cp == U'_';
        plain = plain && safe;
    }
    if (control)
        return base::fail("the AppImage's path contains a control character; move or rename it");
    // The Exec key doubles a percent sign, but GLib looks the program up before it undoes
    // that, does not find it, and rejects the whole entry: no menu entry and no link handler.
    if (path.find('%') != std::string::npos)
        return base::fail("the AppImage's path contains a percent sign; move or rename it");
    if (plain) return path;
    // The quoting rules of the Exec key: inside double quotes, these four characters need a
    // backslash.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string desktop_entry_text(std::string_view product_name, std::string_view comment,
                               std::string_view exec, std::string_view executable_name) {
    std::string t;
    t += "[Desktop Entry]\n";
    t += "Type=Application\n";
    t += "Name=" + desktop_value(product_name) + "\n";
    t += "Comment=" + desktop_value(comment) + "\n";
    t += "Exec=" + desktop_value(exec) + " %u\n";
    t += "Icon=" + desktop_value(executable_name) + "\n";
    t += "Terminal=false\n";
    t += "Categories=Network;\n";
    t += "StartupWMClass=" + desktop_value(executable_name) + "\n";
    t += "MimeType=x-scheme-handler/" + std::string(kScheme) + ";\n";
    return t;
}

base::Result<std::string> user_data_dir(const std::optional<std::string>& xdg_data_home,
                                        const std::optional<std::string>& home,
                                        const std::optional<std::string>& home_fallback) {
    if (xdg_data_home && xdg_data_home->starts_with('/')) return *xdg_data_home;
    // A relative home would put the entry below whatever the working directory happens to be.
    std::optional<std::string> base;
    if (home && home->starts_with('/'))
        base = home;
    else if (home_fallback && home_fallback->starts_with('/'))
        base = home_fallback;
    if (!base) return base::fail("unknown path");
    return base::join_path(*base, ".local/share");
}

base::Result<PreparedRegistration> prepare_registration(const AppImageRegistration& in,
                                                        const base::Result<std::string>& data_dir) {
    OLVEX_TRY(exe, in.executable_path ? base::Result<std::string>(*in.executable_path)
                                      : base::executable_path());
    auto name = base::last_component(exe);
    if (!name) return base::fail("no executable name");
    const std::string exe_name = base::utf8_lossy(*name);
    if (!data_dir) return base::fail("unknown path");
    const std::string product = in.product_name.empty() ? exe_name : in.product_name;
    const std::string comment = in.comment ? *in.comment : product;
    OLVEX_TRY(exec, exec_value(in.appimage.value_or("")));
    return PreparedRegistration{*data_dir, exe_name,
                                desktop_entry_text(product, comment, exec, exe_name)};
}

base::Status run_tool(const std::string& program, const std::vector<std::string>& args) {
    Command cmd{.program = program,
                .argv = {program},
                .env = std::nullopt,
                .search_path = true,
                .in = Stdio::Inherit,
                .out = Stdio::Null,
                .err = Stdio::Null};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto done = run_and_wait(cmd);
    if (!done) return base::fail(program + ": " + done.error());
    if (!exited_zero(done->wait_status))
        return base::fail(program + " exited with " + describe_wait_status(done->wait_status));
    return {};
}

base::Status write_registration(const std::string& data_dir, const std::string& executable_name,
                                const std::string& entry_text,
                                const std::optional<std::string>& appdir) {
    const std::string applications = base::join_path(data_dir, "applications");
    const std::string desktop_file = executable_name + ".desktop";
    const std::string entry_path = base::join_path(applications, desktop_file);
    // An unchanged entry means an earlier start did all of this already.
    if (const auto existing = base::read_file(entry_path); existing && *existing == entry_text)
        return {};

    if (appdir) copy_icons(data_dir, executable_name, *appdir);

    std::error_code ec;
    std::filesystem::create_directories(applications, ec);
    if (ec) return base::fail(base::os_error(ec.value()));
    if (auto w = write_file(entry_path, entry_text); !w)
        return base::fail("cannot write the menu entry: " + w.error());

    (void)run_tool("update-desktop-database", {applications});
    if (auto r = run_tool("xdg-mime", {"default", desktop_file, "x-scheme-handler/olvex"}); !r)
        return base::fail("cannot make it the " + std::string(kScheme) + ": handler: " + r.error());
    return {};
}

void register_appimage(const AppImageRegistration& in, const RunInBackground& run_in_background) {
    if (!in.appimage) return;
    auto prepared = prepare_registration(
        in,
        user_data_dir(base::getenv_opt("XDG_DATA_HOME"), base::getenv_opt("HOME"), account_home()));
    if (!prepared) {
        base::eprintln(std::string(kFailurePrefix) + prepared.error());
        return;
    }
    std::optional<std::string> appdir = base::getenv_opt("APPDIR");
    // The job gets its own copies of every input and shares nothing with the app.
    auto started = run_in_background([job = std::move(*prepared), appdir = std::move(appdir)] {
        auto r = write_registration(job.data_dir, job.executable_name, job.entry_text, appdir);
        if (!r) base::eprintln(std::string(kFailurePrefix) + r.error());
    });
    if (!started) base::eprintln(std::string(kFailurePrefix) + started.error());
}

}  // namespace linux_integration
