// libFuzzer target for the rule that names a download on disk. The input is the final part of
// the path the engine proposes. Whatever it is, an accepted download gets a name that can be
// created in the download folder and shown to the page, and a second download of the same name
// while the first runs gets another path that is neither the first one's nor its engine twin.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "downloads/downloads.hpp"
#include "url/url.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// An empty folder of its own: nothing exists in it, so only running downloads take names.
const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-names-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr);
        return std::filesystem::path(pattern);
    }();
    return path;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes valid UTF-8 (checked by the caller) into code points.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// A name the engine can create beside its ".wkdownload" twin and the page can be shown.
void check_name(const downloads::StartedDownload& started) {
    require(started.path.parent_path() == folder());
    const std::string name = started.path.filename().string();
    require(started.notice.name == name);
    require(started.notice.id == started.id);
    require(!name.empty() && name != "." && name != "..");
    require(name.size() + std::string_view(".wkdownload").size() <= 255);
    require(base::is_valid_utf8(name));
    const std::u32string text = code_points(name);
    require(text.front() != U'.');
    require(!is_white_space(text.front()) && !is_white_space(text.back()));
    for (const char32_t c : text) {
        require(c > 0x1F && !(c >= 0x7F && c <= 0x9F));
        require(c != U'/' && c != U'\\' && c != U':');
    }
    // The notice reaches the page as JSON; a name that JSON cannot carry would throw here.
    (void)downloads::to_json(started.notice).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::optional<url::Url> deployment = url::parse("https://olvex.app/");
    static const std::string url_text = "https://olvex.app/files/f";
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // An odd first byte puts the input below a folder, as the engine proposes it; an even one
    // takes it as the whole proposed path ("", "/", "a/..", ...).
    const std::filesystem::path proposed =
        (data[0] & 1) != 0 ? std::filesystem::path("/proposed") / std::string(rest)
                           : std::filesystem::path(std::string(rest));

    downloads::PendingDownloads pending;
    const auto first = downloads::start_download(pending, url_text, deployment, folder(), proposed);
    require(first.has_value());  // the folder is empty: nothing can be refused
    require(first->id == 1);
    check_name(*first);

    const auto second =
        downloads::start_download(pending, url_text, deployment, folder(), proposed);
    require(second.has_value());
    require(second->id == 2);
    check_name(*second);
    require(second->path != first->path);
    require(second->path != downloads::engine_partial_path(first->path));
    require(first->path != downloads::engine_partial_path(second->path));

    // A name the rule chose is kept as it is when proposed again in a free folder.
    downloads::PendingDownloads fresh;
    const auto again = downloads::start_download(fresh, url_text, deployment, folder(),
                                                 "/proposed" / first->path.filename());
    require(again && again->path == first->path);

    // The display name of any path is text the page can be shown.
    const std::string shown = downloads::download_file_name(proposed);
    require(!shown.empty() && base::is_valid_utf8(shown));
    return 0;
}
