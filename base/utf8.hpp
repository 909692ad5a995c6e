#pragma once
// The one UTF-8 codec of the program.
//
// Well-formed means what the Unicode Standard and the Encoding Standard mean: no overlong forms,
// no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no truncated sequence. Repair follows
// the Encoding Standard's decoder, which browsers use too: each maximal ill-formed subpart (the
// longest prefix of a well-formed sequence, or one byte when there is none) becomes one U+FFFD,
// and the byte that broke a sequence starts the next one.
#include <string>
#include <string_view>

namespace base {

// True if `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD; well-formed input comes back
// unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The code points of well-formed UTF-8 text. Callers check or repair the text first; ill-formed
// input gives unspecified code points but never reads past the end.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace base
