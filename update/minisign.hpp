// Minisign public keys and signatures, read and checked on libsodium.
//
// Releases are accepted from the keys compiled into the app: a list, so that a release can
// trust an old and a new key while the maker moves from one to the other. A package is
// good when the signature's key id names one of those keys, its Ed25519 signature holds over the
// package (the BLAKE2b-512 prehashed form or the legacy form over the bytes themselves),
// and the global signature holds over the signature and the trusted comment, so that the
// comment cannot be swapped. The trusted comment then has to name the version that the
// manifest announced, which stops a replayed older, validly signed package.
#pragma once

#include <sodium/crypto_generichash.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": over BLAKE2b-512 of the data; "Ed": over the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads the text of a minisign public key file (comment line, key line).
[[nodiscard]] base::Result<PublicKey> parse_public_key(std::string_view file_text);

// Decodes the configured key: base64 of a public key file.
[[nodiscard]] base::Result<PublicKey> decode_public_key(std::string_view base64);

// Decodes the configured key list: one or more base64 key texts separated by white space
// (base64 itself never holds any). Two keys with the same id are refused, because a
// signature names its key by id alone.
[[nodiscard]] base::Result<std::vector<PublicKey>> decode_public_keys(std::string_view base64_list);

// The key of the list that a signature names, or the error that no trusted key made it.
[[nodiscard]] base::Result<PublicKey> key_for(const std::vector<PublicKey>& keys,
                                              const Signature& signature);

// The key id as minisign writes it in a public key's comment: the id read as a
// little-endian number, in upper-case hexadecimal without leading zeros.
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Reads the text of a minisign signature file (four lines).
[[nodiscard]] base::Result<Signature> parse_signature(std::string_view file_text);

// Decodes a manifest's "signature": base64 of a signature file.
[[nodiscard]] base::Result<Signature> decode_signature(std::string_view base64);

// BLAKE2b-512, the hash of the prehashed form, taken over bytes that arrive in pieces:
// a package can be hashed while it downloads, so that no second pass over it is needed.
using Blake2b512 = std::array<std::uint8_t, 64>;
class PackageHasher {
  public:
    PackageHasher();
    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Blake2b512 finish();

  private:
    crypto_generichash_state state_{};
};

// A package as the verification sees it: its bytes, and their BLAKE2b-512 hash when it
// was taken as they went by. With the hash a prehashed signature never reads the bytes,
// which the legacy form (a signature over the bytes themselves) needs.
struct PackageBytes {
    std::span<const std::uint8_t> data;
    std::optional<Blake2b512> blake2b;
};

// Checks key id, the data signature and the global signature.
[[nodiscard]] base::Status verify_signature(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t> data);
[[nodiscard]] base::Status verify_signature(const PublicKey& key, const Signature& signature,
                                            const PackageBytes& package);

// Applies the trusted comment's "version:" rule against the announced version.
[[nodiscard]] base::Status check_signed_version(std::string_view trusted_comment,
                                                std::string_view announced_version,
                                                bool require_signed_version);

// The whole check of a downloaded package: decode the key list and the signature, pick
// the key the signature names, verify, then the version rule. Nothing may be installed
// unless this succeeds.
[[nodiscard]] base::Status verify_package(std::string_view pubkeys_base64,
                                          std::string_view signature_base64,
                                          std::span<const std::uint8_t> data,
                                          std::string_view announced_version,
                                          bool require_signed_version);
[[nodiscard]] base::Status verify_package(std::string_view pubkeys_base64,
                                          std::string_view signature_base64,
                                          const PackageBytes& package,
                                          std::string_view announced_version,
                                          bool require_signed_version);

}  // namespace update
