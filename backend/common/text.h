// UTF-8 text helpers. Text is UTF-8 std::string; lengths, positions and cuts
// count code points. Case mapping is ICU's full mapping in the root locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velatone::text {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);

// Decoding and encoding; invalid bytes decode as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);

// Number of code points.
size_t length(std::string_view s);

// Code points [start, start + count) (count clamped), like Python's s[a:b].
std::string substr(std::string_view s, size_t start, size_t count = std::string_view::npos);

// The longest start of valid UTF-8 `s` that takes at most `max_bytes`
// bytes and ends at a code point boundary.
std::string cut_to_bytes(std::string_view s, size_t max_bytes);

// Byte offset of code point index `cp` (s.size() when past the end).
size_t byte_offset(std::string_view s, size_t cp);
// Code point index of byte offset `byte`.
size_t cp_offset(std::string_view s, size_t byte);

// Full Unicode case mapping (ICU root locale).
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Canonical composition (NFC) and decomposition (NFD).
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// Character classes in the Unicode sense, as Python's str methods see them.
bool is_space(char32_t c);   // str.isspace
bool is_alnum(char32_t c);   // str.isalnum
bool is_alpha(char32_t c);   // str.isalpha
bool is_word(char32_t c);    // regex \w: alphanumeric or underscore
bool is_combining_mark(char32_t c);  // general category Mn

// Python's str.strip() / str.split() with no arguments.
std::string strip(std::string_view s);
std::vector<std::string> split_ws(std::string_view s);
// Runs of white space collapsed to one space, ends trimmed.
std::string collapse_ws(std::string_view s);

// Percent-encoding of bytes for a URL part: everything but ASCII letters,
// digits and "-._~" is written as %XX (upper-case hex).
std::string percent_encode(std::string_view s);

}  // namespace velatone::text
