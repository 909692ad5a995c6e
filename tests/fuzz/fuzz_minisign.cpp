// libFuzzer target for minisign public key and signature files. Any text must be read or
// refused with a text; what is read must write back to the same key or signature; and a
// signature read from outside input must never verify against the app's key unless it was
// made with the key's secret half, which the fuzzer does not have.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/minisign.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string key_file(const update::PublicKey& key) {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
    raw.insert(raw.end(), key.key.begin(), key.key.end());
    return "untrusted comment: again\n" + base64(raw.data(), raw.size()) + "\n";
}

std::string signature_file(const update::Signature& sig) {
    std::vector<std::uint8_t> raw = {'E', static_cast<std::uint8_t>(sig.prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), sig.key_id.begin(), sig.key_id.end());
    raw.insert(raw.end(), sig.signature.begin(), sig.signature.end());
    return "untrusted comment: again\n" + base64(raw.data(), raw.size()) +
           "\ntrusted comment: " + sig.trusted_comment + "\n" +
           base64(sig.global_signature.data(), sig.global_signature.size()) + "\n";
}

// A key pair made once per run; its public half stands for the app's key.
struct Trusted {
    update::PublicKey key;
    Trusted() {
        require(sodium_init() >= 0);
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
        crypto_sign_keypair(key.key.data(), secret.data());
        randombytes_buf(key.key_id.data(), key.key_id.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Trusted trusted;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto key = update::parse_public_key(text)) {
        const auto again = update::parse_public_key(key_file(*key));
        require(again && again->key_id == key->key_id && again->key == key->key);
        const std::string file = key_file(*key);
        const auto decoded = update::decode_public_key(
            base64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
        require(decoded && decoded->key == key->key);
    } else {
        require(!key.error().empty());
    }

    const auto sig = update::parse_signature(text);
    if (!sig) {
        require(!sig.error().empty());
    } else {
        require(sig->trusted_comment.find('\n') == std::string::npos);
        // A line's one carriage return is dropped when it is read, so a comment that still ends
        // in one would lose it when written back: such a comment is only checked above.
        const bool writable = !sig->trusted_comment.ends_with('\r');
        const auto again = update::parse_signature(signature_file(*sig));
        require(!writable || (again && again->prehashed == sig->prehashed &&
                              again->key_id == sig->key_id && again->signature == sig->signature &&
                              again->trusted_comment == sig->trusted_comment &&
                              again->global_signature == sig->global_signature));
        // The same signature as a manifest carries it.
        const auto decoded = update::decode_signature(base64(data, size));
        require(decoded && decoded->signature == sig->signature &&
                decoded->trusted_comment == sig->trusted_comment);
        // Against the app's key, with the key id forged to match, nothing verifies.
        update::Signature forged = *sig;
        forged.key_id = trusted.key.key_id;
        const std::uint8_t package[] = {0x7F, 'E', 'L', 'F'};
        require(!update::verify_signature(trusted.key, forged, package));
        require(!update::verify_signature(trusted.key, forged,
                                          std::span<const std::uint8_t>(data, size)));
        (void)update::check_signed_version(sig->trusted_comment, "1.2.3", true);
    }

    // The whole check with outside texts for both the key and the signature.
    const std::size_t half = size / 2;
    (void)update::verify_package(std::string_view(text.data(), half), text.substr(half),
                                 std::span<const std::uint8_t>(data, half), "1.2.3", true);
    return 0;
}
