// Repair of text that is not well-formed UTF-8.
//
// The JSON parser reads only well-formed UTF-8, while the exchange's answers
// may carry a stray byte in a message; such a byte must not fail the whole
// answer. repairUtf8 replaces every byte that starts no well-formed sequence
// by U+FFFD and copies the text only when there is something to replace.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Returns text with every byte that is not part of a well-formed UTF-8
// sequence (a stray continuation byte, an overlong form, an encoded
// surrogate, a code point beyond U+10FFFF, a sequence cut short) replaced by
// U+FFFD. The text is copied into *storage only when something has to be
// replaced; *copied tells which of the two the result views.
std::string_view repairUtf8(std::string_view text, std::string* storage, bool* copied);

}  // namespace corvane
