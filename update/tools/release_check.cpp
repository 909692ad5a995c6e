// The release checker: judges a release with the app's own code before it goes out, so that
// what the release command publishes is what every installed copy will accept. It is built
// with the same key list and version as the packages beside it (see update/CMakeLists.txt),
// so "trusted" here means trusted by those packages.
//
//   olvex-release-check info
//       prints the version and package version the build carries and the ids of its keys
//   olvex-release-check key SIGNATURE_FILE FILE
//       succeeds when SIGNATURE_FILE is a good signature of FILE by one of the keys
//   olvex-release-check release MANIFEST FOLDER BASE_URL
//       checks a release manifest and the packages in FOLDER that it names
//
// Every refusal is one line on standard error; the exit status is 0 only when all is well.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/package_file.hpp"
#include "update/version.hpp"

// The build's values, defined in a small source generated per checker (update/CMakeLists.txt),
// so that this file is compiled once for every checker of the build.
namespace release_check_build {
extern const std::string_view keys;
extern const std::string_view version;
extern const std::string_view package_version;
}  // namespace release_check_build

namespace {

namespace fs = std::filesystem;

const std::string_view kKeys = release_check_build::keys;
const std::string_view kVersion = release_check_build::version;
const std::string_view kPackageVersion = release_check_build::package_version;

// The keys a release carries: the package kind key of each installer, and the plain key,
// which serves the AppImage to copies that record no package kind.
struct Platform {
    std::string_view key;
    std::string_view kind;
};
constexpr Platform kPlatforms[] = {{"linux-x86_64-appimage", "appimage"},
                                   {"linux-x86_64-deb", "deb"},
                                   {"linux-x86_64-rpm", "rpm"},
                                   {"linux-x86_64", "appimage"}};

std::string read_text(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string key_ids(const std::vector<update::PublicKey>& keys) {
    std::string ids;
    for (const auto& key : keys) ids += (ids.empty() ? "" : ", ") + update::key_id_text(key.key_id);
    return ids;
}

int info(const std::vector<update::PublicKey>& keys) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& key : keys) ids.push_back(update::key_id_text(key.key_id));
    const nlohmann::json out = {
        {"version", kVersion}, {"package_version", kPackageVersion}, {"keys", ids}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

int check_key(const std::vector<update::PublicKey>& keys, const fs::path& signature_file,
              const fs::path& file) {
    bool ok = false;
    const std::string text = read_text(signature_file, ok);
    if (!ok) {
        base::eprintln("release check: cannot read the signature " + signature_file.string());
        return 1;
    }
    const auto signature = update::parse_signature(text);
    if (!signature) {
        base::eprintln("release check: " + signature.error());
        return 1;
    }
    if (!update::key_for(keys, *signature)) {
        base::eprintln(base::sfmt(
            "release check: the secret key (key id {}) is not one the packages trust ({})",
            update::key_id_text(signature->key_id), key_ids(keys)));
        return 1;
    }
    const auto data = update::MappedFile::open(file);
    if (!data) {
        base::eprintln("release check: " + data.error());
        return 1;
    }
    const auto key = update::key_for(keys, *signature);
    if (auto verified = update::verify_signature(*key, *signature, data->bytes()); !verified) {
        base::eprintln("release check: the probe signature does not verify: " + verified.error());
        return 1;
    }
    std::printf("%s\n", update::key_id_text(signature->key_id).c_str());
    return 0;
}

// Checks one platform entry; returns the refusal, or nothing when the entry is good.
std::string check_entry(const update::Manifest& manifest, const Platform& platform,
                        const fs::path& folder, std::string_view base_url) {
    const auto found = manifest.platforms->find(std::string(platform.key));
    if (found == manifest.platforms->end()) return "the manifest has no entry for the key";
    const auto& entry = found->second;
    if (!entry.url.starts_with(base_url)) {
        return base::sfmt("its URL {} is not under the base URL {}", entry.url, base_url);
    }
    const std::string name = entry.url.substr(base_url.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return base::sfmt("its URL {} does not name a file of the release folder", entry.url);
    }
    const fs::path file = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return base::sfmt("the package {} is missing", name);
    const auto data = update::MappedFile::open(file);
    if (!data) return base::sfmt("the package {} cannot be read: {}", name, data.error());
    if (auto format = update::check_package_format(data->bytes(), platform.kind); !format) {
        return base::sfmt("the package {} is not a {} package: {}", name, platform.kind,
                          format.error());
    }
    if (auto verified =
            update::verify_package(kKeys, entry.signature, data->bytes(), manifest.version, true);
        !verified) {
        return base::sfmt("the package {} does not pass the app's signature check: {}", name,
                          verified.error());
    }
    return {};
}

int check_release(const fs::path& manifest_file, const fs::path& folder,
                  std::string_view base_url) {
    bool ok = false;
    const std::string text = read_text(manifest_file, ok);
    if (!ok) {
        base::eprintln("release check: cannot read the manifest " + manifest_file.string());
        return 1;
    }
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        base::eprintln("release check: the manifest is not JSON");
        return 1;
    }
    const auto manifest = update::parse_manifest(json);
    if (!manifest) {
        base::eprintln("release check: the app does not read the manifest: " + manifest.error());
        return 1;
    }
    int failures = 0;
    // The packages beside this checker carry its version: a manifest that announces another
    // one would have every installed copy download a package that names a version the
    // manifest did not promise, or would never offer these packages at all.
    const auto built = update::parse_version(kVersion);
    if (!built || update::compare(*built, manifest->parsed_version) != 0) {
        base::eprintln(base::sfmt(
            "release check: the manifest announces version {} but the packages are version {}",
            manifest->version, kVersion));
        ++failures;
    }
    if (!manifest->platforms) {
        base::eprintln("release check: the manifest has no `platforms` object");
        return 1;
    }
    if (!manifest->pub_date) {
        base::eprintln("release check: the manifest has no `pub_date`");
        ++failures;
    }
    for (const auto& platform : kPlatforms) {
        if (const auto refusal = check_entry(*manifest, platform, folder, base_url);
            !refusal.empty()) {
            base::eprintln(base::sfmt("release check: {}: {}", platform.key, refusal));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto keys = update::decode_public_keys(kKeys);
    if (!keys) {
        base::eprintln("release check: the build's updater keys are unusable: " + keys.error());
        return 1;
    }
    if (args.size() == 1 && args[0] == "info") return info(*keys);
    if (args.size() == 3 && args[0] == "key") return check_key(*keys, args[1], args[2]);
    if (args.size() == 4 && args[0] == "release") {
        return check_release(args[1], args[2], args[3]);
    }
    base::eprintln(
        "usage: olvex-release-check info | key SIGNATURE_FILE FILE | release MANIFEST FOLDER "
        "BASE_URL");
    return 2;
}
