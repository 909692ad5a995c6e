// libFuzzer target for the desktop entry that an AppImage writes for itself. A value escaped
// for the entry must read back through GLib's key-file reader as the text itself (invalid UTF-8
// repaired, control characters other than tab and line breaks turned into spaces), and an
// AppImage path that the Exec quoting accepts must come back, through the entry and the
// argument splitting GLib applies when it launches the entry, as the program's path.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "linux/linux.hpp"

namespace li = linux_integration;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// What a value must read back as: the text as UTF-8, with the control characters the entry
// cannot hold turned into spaces.
std::string expected_value(std::string_view text) {
    const std::string lossy = base::utf8_lossy(text);
    std::string out;
    for (std::size_t i = 0; i < lossy.size(); ++i) {
        const auto c = static_cast<unsigned char>(lossy[i]);
        const bool c1 = c == 0xC2 && i + 1 < lossy.size() &&
                        static_cast<unsigned char>(lossy[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(lossy[i + 1]) <= 0x9F;
        if (c1) {
            out += ' ';
            ++i;
        } else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            out += ' ';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct KeyFile {
    GKeyFile* file = g_key_file_new();
    ~KeyFile() { g_key_file_free(file); }
    bool load(const std::string& text) {
        return g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr);
    }
    std::string get(const char* key) {
        gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
        require(value != nullptr);
        std::string out(value);
        g_free(value);
        return out;
    }
};

// The argument vector GLib launches for an Exec value with one URI: field codes are expanded
// first ("%%" to "%", "%u" to the shell-quoted URI), then the line is split by the shell's
// quoting rules (gdesktopappinfo.c, expand_application_parameters).
std::vector<std::string> launch_argv(const std::string& exec, const std::string& uri) {
    std::string line;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            if (code == '%') {
                line += '%';
            } else if (code == 'u') {
                gchar* quoted = g_shell_quote(uri.c_str());
                line += quoted;
                g_free(quoted);
            }
        } else {
            line += exec[i];
        }
    }
    gint argc = 0;
    gchar** argv = nullptr;
    std::vector<std::string> out;
    if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) return out;
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // One value, as the name and comment keys carry it.
    const std::string value = li::desktop_value(text);
    require(value.find('\n') == std::string::npos && value.find('\r') == std::string::npos);
    {
        KeyFile file;
        require(file.load("[Desktop Entry]\nName=" + value + "\n"));
        require(file.get("Name") == expected_value(text));
    }

    // The same bytes as an AppImage path, in a whole entry.
    const auto exec = li::exec_value(text);
    if (!exec) return 0;
    const std::string entry = li::desktop_entry_text(text, text, *exec, "quorvantis");
    KeyFile file;
    require(file.load(entry));
    require(file.get("Name") == expected_value(text));
    require(file.get("Comment") == expected_value(text));
    const std::string uri = "olvex://open/a b?c=$HOME&d='`x`'";
    const auto argv = launch_argv(file.get("Exec"), uri);
    require(argv.size() == 2);
    require(argv[0] == base::utf8_lossy(text));
    require(argv[1] == uri);
    return 0;
}
