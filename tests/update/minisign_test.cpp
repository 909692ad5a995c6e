// Signatures here are made by the real minisign tool over packages written at test time.
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using namespace update_test;

// This is the exact text for a signed version that differs from the announced one. The signature
// table and the direct check_signed_version test both compare against it.
const std::string kVersionMessage =
    "The update was signed for version 1.2.4 but the update endpoint announced version 1.2.3. "
    "The endpoint response may have been tampered with to force installing a different "
    "release.";
const std::string kNoVersionMessage =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// Members are built in declaration order, so dir exists before the keys are generated into it. The
// package bytes exist before the constructor body writes them to package_file.
struct Keys {
    TempDir dir;
    KeyPair main = make_key(dir.path, "main");
    KeyPair other = make_key(dir.path, "other");
    KeyPair third = make_key(dir.path, "third");
    Bytes package = fake_elf("release 1.2.3");
    fs::path package_file = dir.path / "package.AppImage";
    Keys() { write_file(package_file, package); }
};

// The function-local static is built on first use, so key generation runs once per test binary.
// All tests then share the same keys, package file and directory.
Keys& keys() {
    static Keys k;
    return k;
}

// Replaces one line of a signature file (0-based) and returns the new file text.
std::string with_line(const std::string& file, int index, const std::string& line) {
    // Splits on '\n' and keeps a last line that has no newline. Rebuilding appends '\n' after
    // every line, so the returned text always ends with a newline. index must name an existing
    // line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < file.size()) {
        const auto nl = file.find('\n', start);
        lines.push_back(file.substr(start, nl - start));
        start = nl == std::string::npos ? file.size() : nl + 1;
    }
    lines[index] = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string line_of(const std::string& file, int index) {
    std::size_t start = 0;
    // Skips index newlines, then returns that line without its '\n'.
    for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
}

Bytes unbase64(const std::string& text) {
    // Base64 never decodes to more bytes than its text length, so the input size is a sufficient
    // buffer; it is trimmed to the decoded length afterwards.
    Bytes out(text.size());
    std::size_t len = 0;
    sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

struct SignatureCase {
    const char* name;
    // The whole signature file text is base64-encoded once more, because verify_package takes the
    // signature in that form.
    std::string signature_base64;
    Bytes data;
    const char* announced;
    std::string error;  // empty: accepted
};

TEST(MinisignTest, AcceptsOnlyGenuineSignaturesForTheAnnouncedVersion) {
    auto& k = keys();
    // Trusted-comment fields are separated by TABs; the version field is what gets compared with
    // the announced version.
    const std::string comment = "timestamp:1700000000\tfile:package.AppImage\tversion:1.2.3";
    const std::string prehashed = sign(k.main, k.package_file, comment);
    // The trailing true asks for the legacy form; the prehashed flag checked below confirms that
    // both forms were made.
    const std::string legacy = sign(k.main, k.package_file, comment, true);
    const std::string vprefixed = sign(k.main, k.package_file, "version:v1.2.3");
    const std::string other_key = sign(k.other, k.package_file, comment);
    const std::string no_version = sign(k.main, k.package_file, "timestamp:1700000000");
    const std::string newer = sign(k.main, k.package_file, "timestamp:1\tversion:1.2.4");
    const std::string text_version = sign(k.main, k.package_file, "version:nightly");

    Bytes flipped = k.package;
    // One flipped bit in the package must break the data signature in both the prehashed and
    // legacy forms.
    flipped[70] ^= 0x01;

    // The key id sits in bytes 2..9 of the signature line; the global signature does not
    // cover it, so only the key id check can catch this.
    Bytes wrong_id_raw = unbase64(line_of(prehashed, 1));
    // Byte 5 lies inside the key id range named above, so the id no longer matches the trusted key
    // and the failure is reported as a different key.
    wrong_id_raw[5] ^= 0xFF;
    const std::string wrong_id = with_line(prehashed, 1, base64(wrong_id_raw));

    Bytes global_raw = unbase64(line_of(prehashed, 3));
    global_raw[10] ^= 0x01;
    const std::string bad_global = with_line(prehashed, 3, base64(global_raw));
    // Editing the trusted comment must break the global signature.
    const std::string edited_comment =
        with_line(no_version, 2, "trusted comment: timestamp:1700000000\tversion:1.2.3");

    const std::string mismatch = "The update signature does not match the package";
    const std::string global =
        "The global signature of the update does not match its trusted comment";
    const std::string other =
        "The update was signed with a different key than the app's public key";
    const auto b = [](const std::string& s) { return base64(bytes(s)); };

    // Versions are compared as text after the same leading-"v" handling on both sides: "nightly"
    // matches "nightly". The "not base64" row shows the error quotes the given input.
    const std::vector<SignatureCase> cases = {
        {"prehashed", b(prehashed), k.package, "1.2.3", ""},
        {"legacy", b(legacy), k.package, "1.2.3", ""},
        {"leading v on both sides", b(vprefixed), k.package, "v1.2.3", ""},
        {"non-semver versions compare as text", b(text_version), k.package, "nightly", ""},
        {"flipped package byte", b(prehashed), flipped, "1.2.3", mismatch},
        {"flipped package byte, legacy", b(legacy), flipped, "1.2.3", mismatch},
        {"another key", b(other_key), k.package, "1.2.3", other},
        {"wrong key id", b(wrong_id), k.package, "1.2.3", other},
        {"bad global signature", b(bad_global), k.package, "1.2.3", global},
        {"edited trusted comment", b(edited_comment), k.package, "1.2.3", global},
        {"no version field", b(no_version), k.package, "1.2.3", kNoVersionMessage},
        {"signed for another version", b(newer), k.package, "1.2.3", kVersionMessage},
        {"not base64", "not base64!", k.package, "1.2.3",
         "The signature not base64! could not be decoded as base64. It must be the contents of "
         "the release's signature file, as a string."},
        {"not a signature file", b("hello"), k.package, "1.2.3",
         "invalid signature: expected an untrusted comment, a signature, a trusted comment and a "
         "global signature line"},
    };
    // Both forms of the tool are really exercised.
    EXPECT_TRUE(update::decode_signature(b(prehashed))->prehashed);
    EXPECT_FALSE(update::decode_signature(b(legacy))->prehashed);
    for (const auto& c : cases) {
        // The final true requires a signed version, which is why the "no version field" row fails
        // with kNoVersionMessage.
        const auto result = update::verify_package(k.main.pubkey_base64, c.signature_base64, c.data,
                                                   c.announced, true);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

TEST(MinisignTest, VersionFieldIsOptionalOnlyWhenNotRequired) {
    // With the requirement off, a missing version passes, but a version that is present and
    // differs still fails.
    EXPECT_TRUE(update::check_signed_version("timestamp:1", "1.2.3", false));
    EXPECT_EQ(update::check_signed_version("timestamp:1", "1.2.3", true).error(),
              kNoVersionMessage);
    EXPECT_EQ(update::check_signed_version("version:1.2.4", "1.2.3", false).error(),
              kVersionMessage);
    // The field must begin a TAB-separated field; "xversion:" is not it.
    EXPECT_FALSE(update::check_signed_version("xversion:1.2.3", "1.2.3", true));
}

// The public key is checked in stages: the outer base64, then the two-line layout, then a key line
// that is valid base64 but not a minisign key. Each stage has its own message.
TEST(MinisignTest, RefusesMalformedKeys) {
    auto& k = keys();
    const std::string pub = read_text(k.main.public_file);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not base64 !", "the updater public key is not valid base64"},
        {base64(bytes("just one line\n")),
         "invalid public key: expected an untrusted comment line and a key line"},
        {base64(bytes(with_line(pub, 1, "AAAA"))),
         "invalid public key: the key line is not a base64 minisign key"},
    };
    for (const auto& [key, error] : cases) {
        const auto result = update::decode_public_key(key);
        ASSERT_FALSE(result) << key;
        EXPECT_EQ(result.error(), error);
    }
    // decode_public_key takes the whole .pub file as base64, while parse_public_key takes its
    // plain text.
    EXPECT_TRUE(update::decode_public_key(k.main.pubkey_base64));
    EXPECT_TRUE(update::parse_public_key(pub));
}

// A build may trust several keys while the maker moves from an old key to a new one: a
// package signed by any listed key installs, one signed by a key outside the list does not.
TEST(MinisignTest, TrustsEveryListedKeyAndNoOther) {
    auto& k = keys();
    const std::string comment = "timestamp:1700000000\tfile:package.AppImage\tversion:1.2.3";
    const auto b = [](const std::string& s) { return base64(bytes(s)); };
    const std::string by_main = b(sign(k.main, k.package_file, comment));
    const std::string by_other = b(sign(k.other, k.package_file, comment));
    const std::string by_third = b(sign(k.third, k.package_file, comment));
    const std::string other =
        "The update was signed with a different key than the app's public key";

    struct Case {
        const char* name;
        std::string keys;
        std::string signature;
        std::string error;  // empty: accepted
    };
    // Keys may be separated by spaces or newlines. Surrounding whitespace is ignored, and a key's
    // position in the list does not matter.
    const std::string both = k.main.pubkey_base64 + " " + k.other.pubkey_base64;
    // A malformed second key rejects the list even though the first key would verify, and a
    // repeated key id is refused by name using key_id_text.
    const std::vector<Case> cases = {
        {"old key of two", both, by_main, ""},
        {"new key of two", both, by_other, ""},
        {"third key", both, by_third, other},
        {"keys on separate lines",
         "\n" + k.other.pubkey_base64 + "\n" + k.main.pubkey_base64 + "\n", by_main, ""},
        {"one key, as before", k.main.pubkey_base64, by_main, ""},
        {"one key, signed by another", k.main.pubkey_base64, by_other, other},
        {"no key at all", "  ", by_main, "the updater has no public key"},
        {"a malformed second key", k.main.pubkey_base64 + " !!", by_main,
         "the updater public key is not valid base64"},
        {"the same key twice", k.main.pubkey_base64 + " " + k.main.pubkey_base64, by_main,
         "the updater public keys name the key id " +
             update::key_id_text(update::decode_public_key(k.main.pubkey_base64)->key_id) +
             " twice"},
    };
    for (const auto& c : cases) {
        const auto result = update::verify_package(c.keys, c.signature, k.package, "1.2.3", true);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// The key id reads as minisign prints it in the public key's comment line, also for ids
// whose highest digits are zeros (the tool drops them), which a few fresh keys show.
TEST(MinisignTest, KeyIdTextMatchesTheToolsComment) {
    // The expected text reads the eight bytes from last to first as uppercase hex with leading
    // zeros dropped. The first id ends in 0x00, so its text has only 14 digits.
    const std::vector<std::pair<std::array<std::uint8_t, 8>, std::string>> ids = {
        {{0x9E, 0x14, 0xC4, 0x9A, 0xB1, 0xF0, 0xBC, 0x00}, "BCF0B19AC4149E"},
        {{0x15, 0x5E, 0xF0, 0x18, 0x3C, 0x31, 0x97, 0xB7}, "B797313C18F05E15"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& [id, text] : ids) EXPECT_EQ(update::key_id_text(id), text);

    auto& k = keys();
    const std::string pub = read_text(k.main.public_file);
    // This ties key_id_text to the comment line the real tool wrote into the generated public key
    // file.
    const std::string first_line = pub.substr(0, pub.find('\n'));
    const auto key = update::parse_public_key(pub);
    ASSERT_TRUE(key);
    EXPECT_EQ(first_line,
              "untrusted comment: minisign public key " + update::key_id_text(key->key_id));
}

}  // namespace
