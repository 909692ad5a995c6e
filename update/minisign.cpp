/*
 * Turns minisign key and signature texts into fixed-size fields, checks a package against them
 * with libsodium, and matches the signed version to the announced one. Every text arrives twice
 * encoded: base64 of a whole file, whose key and signature lines are base64 again. verify_package
 * chains decode_public_keys, decode_signature, key_for, verify_signature and check_signed_version
 * in that order. libsodium is started lazily through sodium_ready before decoding or verifying. A
 * caller that hashed the package while downloading it with PackageHasher can pass that hash in
 * PackageBytes, so a prehashed signature needs no second read of the bytes.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium must be initialised before use; the call is idempotent and thread safe.
bool sodium_ready() {
    return sodium_init() >= 0;
}

// The white space that a minisign file may carry around its lines.
std::string_view trim(std::string_view s) {
    return base::trim(s, " \t\r\n");
}

// Strict standard base64 (with padding) of the whole text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // An upper bound on the decoded size: a 56-character key line gives 42 + 3 = 45 bytes, and the
    // real length of 42 comes back in len.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, and end must reach the end of the text, so trailing bytes or an
    // inner space make the whole text invalid.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Splits a key or signature file into lines, dropping carriage returns and blank lines
// at the end, which editors and transports commonly add.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Using <= makes text ending in '\n' yield a final empty line, which the loop below drops:
    // "a\nb\n" gives "a", "b", "" and then two lines. Empty text gives no lines.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    return lines;
}

}  // namespace

base::Result<PublicKey> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return base::fail("invalid public key: expected an untrusted comment line and a key line");
    }
    const auto raw = base64_decode(trim(lines[1]));
    // 42 bytes are two algorithm letters, an 8-byte key id and a 32-byte Ed25519 key.
    if (!raw || raw->size() != 42) {
        return base::fail("invalid public key: the key line is not a base64 minisign key");
    }
    // Keys carry only the "Ed" tag, even when the signatures made with them are prehashed.
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return base::fail("invalid public key: unsupported signature algorithm");
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

base::Result<PublicKey> decode_public_key(std::string_view base64) {
    const auto text = base64_decode(trim(base64));
    // The decoded bytes are the key file's own text, which parse_public_key then splits into
    // lines.
    if (!text) return base::fail("the updater public key is not valid base64");
    return parse_public_key(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

base::Result<std::vector<PublicKey>> decode_public_keys(std::string_view base64_list) {
    std::vector<PublicKey> keys;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t pos = 0;
    // Runs of white space separate keys: "K1 \n K2" yields two keys. A list of only white space
    // reaches the empty-list refusal below.
    while (pos < base64_list.size()) {
        if (space(base64_list[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < base64_list.size() && !space(base64_list[end])) ++end;
        OLVEX_TRY(key, decode_public_key(base64_list.substr(pos, end - pos)));
        for (const auto& known : keys) {
            // Ids must be unique because key_for picks a key by id alone and would silently take
            // the first of two.
            if (known.key_id == key.key_id) {
                return base::fail(base::sfmt("the updater public keys name the key id {} twice",
                                             key_id_text(key.key_id)));
            }
        }
        keys.push_back(key);
        pos = end;
    }
    if (keys.empty()) return base::fail("the updater has no public key");
    return keys;
}

base::Result<PublicKey> key_for(const std::vector<PublicKey>& keys, const Signature& signature) {
    for (const auto& key : keys) {
        // Returns the first key with the signature's id, which is the only one, given the
        // duplicate check in decode_public_keys.
        if (key.key_id == signature.key_id) return key;
    }
    return base::fail("The update was signed with a different key than the app's public key");
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // The id is stored little-endian and printed as a number, most significant digit first.
    std::array<std::uint8_t, 8> number{};
    // Example: stored bytes 01 00 00 00 00 00 00 00 reverse to 00 … 01, print as
    // "0000000000000001", and come out as "1".
    std::reverse_copy(key_id.begin(), key_id.end(), number.begin());
    const std::string text = base::hex(number, base::HexCase::Upper);
    // minisign prints the id as a number, without leading zeros.
    const auto first = text.find_first_not_of('0');
    // An all-zero id would leave no digit, so "0" is returned.
    return first == std::string::npos ? "0" : text.substr(first);
}

base::Result<Signature> parse_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return base::fail(
            "invalid signature: expected an untrusted comment, a signature, a trusted comment "
            "and a global signature line");
    }
    const auto raw = base64_decode(trim(lines[1]));
    // 74 bytes are two algorithm letters, an 8-byte key id and a 64-byte Ed25519 signature.
    if (!raw || raw->size() != 74) {
        return base::fail("invalid signature: the signature line is not a base64 signature");
    }
    Signature sig;
    // "ED" marks a signature over the BLAKE2b-512 hash of the package, and "Ed" one over the bytes
    // themselves. Any other tag is refused.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return base::fail("invalid signature: unsupported signature algorithm");
    }
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    // The comment is kept exactly as written, untrimmed, because verify_signature checks the
    // global signature over these very bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    // The global signature line has no tag or key id, only 64 signature bytes.
    const auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) {
        return base::fail("invalid signature: the global signature line is not a base64 signature");
    }
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

base::Result<Signature> decode_signature(std::string_view base64) {
    const auto text = base64_decode(trim(base64));
    if (!text) {
        return base::fail(base::sfmt(
            "The signature {} could not be decoded as base64. It must be the contents of the "
            "release's signature file, as a string.",
            base64));
    }
    return parse_signature(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

PackageHasher::PackageHasher() {
    // The hash array must match libsodium's largest generichash output, 64 bytes, or finish would
    // write past it or leave bytes unset.
    static_assert(std::tuple_size_v<Blake2b512> == crypto_generichash_BYTES_MAX);
    (void)sodium_ready();
    // No key is passed, so this is the plain, unkeyed BLAKE2b-512.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHasher::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

Blake2b512 PackageHasher::finish() {
    Blake2b512 hash{};
    crypto_generichash_final(&state_, hash.data(), hash.size());
    return hash;
}

base::Status verify_signature(const PublicKey& key, const Signature& sig,
                              std::span<const std::uint8_t> data) {
    // No hash is supplied, so a prehashed signature hashes the data here in one pass.
    return verify_signature(key, sig, PackageBytes{data, std::nullopt});
}

base::Status verify_signature(const PublicKey& key, const Signature& sig,
                              const PackageBytes& package) {
    if (!sodium_ready()) return base::fail("the cryptography library could not start");
    // The id is checked again here, even after key_for has chosen the key, so that callers who
    // pass a key directly get the same refusal.
    if (sig.key_id != key.key_id) {
        return base::fail("The update was signed with a different key than the app's public key");
    }
    int ok = -1;
    if (sig.prehashed) {
        Blake2b512 hash{};
        if (package.blake2b) {
            // The caller's hash stands in for reading package.data. It must have been taken over
            // exactly those bytes.
            hash = *package.blake2b;
        } else {
            // One pass over the bytes: BLAKE2b cannot be split across threads, and a
            // mapped package is read straight from the page cache.
            PackageHasher hasher;
            hasher.update(package.data);
            hash = hasher.finish();
        }
        ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                         key.key.data());
    } else {
        // The legacy form reads the whole package, so the whole package must be in memory or
        // mapped.
        ok = crypto_sign_verify_detached(sig.signature.data(), package.data.data(),
                                         package.data.size(), key.key.data());
    }
    if (ok != 0) return base::fail("The update signature does not match the package");
    // The global signature binds the trusted comment to this signature, so the comment's
    // version field cannot be edited after signing.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return base::fail("The global signature of the update does not match its trusted comment");
    }
    return {};
}

base::Status check_signed_version(std::string_view comment, std::string_view announced,
                                  bool require_signed_version) {
    std::size_t start = 0;
    // Fields are separated by tabs, and the first field that starts with "version:" decides. With
    // <=, a comment ending in a tab still visits its empty last field, and the loop stops once
    // start passes the end.
    while (start <= comment.size()) {
        std::size_t tab = comment.find('\t', start);
        if (tab == std::string_view::npos) tab = comment.size();
        const std::string_view field = comment.substr(start, tab - start);
        if (field.starts_with("version:")) {
            // The 8 characters removed are the length of "version:".
            const std::string_view signed_text = strip_v(field.substr(8));
            const std::string_view announced_text = strip_v(announced);
            const auto a = parse_version(signed_text);
            const auto b = parse_version(announced_text);
            // When both texts parse as versions they are compared as versions. Otherwise the two
            // texts must be equal character for character.
            const bool same = a && b ? compare(*a, *b) == 0 : signed_text == announced_text;
            if (!same) {
                return base::fail(base::sfmt(
                    "The update was signed for version {} but the update endpoint announced "
                    "version {}. The endpoint response may have been tampered with to force "
                    "installing a different release.",
                    signed_text, announced_text));
            }
            return {};
        }
        start = tab + 1;
    }
    // When no version field is present the check passes, unless the caller demands one.
    if (require_signed_version) {
        return base::fail(
            "The update signature does not specify the version it was signed for, which "
            "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
            "`requireSignedVersion`.");
    }
    return {};
}

base::Status verify_package(std::string_view pubkeys_base64, std::string_view signature_base64,
                            std::span<const std::uint8_t> data, std::string_view announced_version,
                            bool require_signed_version) {
    return verify_package(pubkeys_base64, signature_base64, PackageBytes{data, std::nullopt},
                          announced_version, require_signed_version);
}

base::Status verify_package(std::string_view pubkeys_base64, std::string_view signature_base64,
                            const PackageBytes& package, std::string_view announced_version,
                            bool require_signed_version) {
    // Each step needs the one before it. The version in the trusted comment is read only after
    // verify_signature has confirmed that the comment was signed.
    OLVEX_TRY(keys, decode_public_keys(pubkeys_base64));
    OLVEX_TRY(sig, decode_signature(signature_base64));
    OLVEX_TRY(key, key_for(keys, sig));
    OLVEX_CHECK(verify_signature(key, sig, package));
    return check_signed_version(sig.trusted_comment, announced_version, require_signed_version);
}

}  // namespace update
