#pragma once
// Small text operations that several folders need: replacing, trimming, hexadecimal digits and
// the JSON text of a value. Plain C++.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// `text` with every occurrence of `from` (which must not be empty) replaced by `to`, scanning
// left to right; replaced text is not scanned again.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

// The ASCII white space characters of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `text` without leading and trailing characters of `set`.
[[nodiscard]] std::string_view trim(std::string_view text, std::string_view set = kAsciiSpace);

enum class HexCase { Lower, Upper };

// Two hexadecimal digits for each byte, in the order given.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes,
                              HexCase letters = HexCase::Lower);

// The compact JSON text of a nlohmann::json or nlohmann::ordered_json value, with invalid UTF-8
// in its strings replaced by U+FFFD: text that comes from outside (a URL, a file name) must not
// make the serialiser throw. A template, so that this header needs no JSON library.
template <class Json>
[[nodiscard]] std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace base
