// The program's version, the one place it is written. The exchange client
// sends it in its User-Agent and the archive records it in its run file.
#pragma once

#include <string_view>

namespace corvane {

inline constexpr std::string_view kProgramVersion = "1.0";
inline constexpr std::string_view kUserAgent = "corvane/1.0";
static_assert(kUserAgent.substr(kUserAgent.find('/') + 1) == kProgramVersion,
              "the User-Agent carries the program version");

}  // namespace corvane
