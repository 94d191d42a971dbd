// Well-formed UTF-8 (RFC 3629), as every program of the project judges it:
// the JSON writer replaces what is not, the option parser quotes it, the
// exchange client repairs answers with it and the report escapes its page
// texts with it. Overlong forms, surrogates (U+D800 to U+DFFF), code points
// above U+10FFFF, stray continuation bytes and sequences cut short by the end
// of the text are not well-formed.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// U+FFFD, which stands in for each byte that starts no well-formed sequence.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at s[i] (1 for an ASCII
// byte, 2 to 4 otherwise), or 0 when s[i] starts none. Needs i < s.size().
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// As utf8SequenceLength; when the length is not 0, also stores the code point
// in *rune.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t* rune);

// The offset of the first byte at or after `from` that starts no well-formed
// sequence, or s.size() when there is none. Runs of ASCII are skipped eight
// bytes at a time.
std::size_t findInvalidUtf8(std::string_view s, std::size_t from);

}  // namespace corvane
