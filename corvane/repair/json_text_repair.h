// Rewrites of JSON text that let nlohmann/json read what JSON allows but the
// parser refuses. Both keep the length and the offsets of the text, so an
// error position reported afterwards still points into the original body.
#pragma once

#include <string>

namespace corvane {

// JSON allows an unpaired surrogate escape such as "\ud800" inside a string,
// but the parser refuses it. Rewrites each one to "\ufffd" (the same six
// bytes), as invalid UTF-8 becomes U+FFFD; a proper pair and an escaped
// backslash followed by "u" are left alone. Returns whether anything changed.
bool repairLoneSurrogates(std::string* text);

// The parser refuses a number whose value overflows a double. The envelope
// records hold no number, so no number's value matters, only its place:
// overwrites every number outside strings with "0" padded with spaces to the
// same length, which keeps the structure of the text.
void blankNumbers(std::string* text);

}  // namespace corvane
