// Reading a file line by line through a buffer of bounded size, so that an
// overlong line is never held whole: the one place where the report opens
// and reads its input files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// A longer line is counted as malformed without being held whole.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Feeds each line of the open file `fd` (without its line feed) to onLine;
// a line longer than kMaxLineBytes is passed as its first kMaxLineBytes
// bytes with `overlong` set, the rest skipped unread into memory. Returns
// the system's reason when a read fails, else "".
std::string readLines(int fd, const std::function<void(std::string_view, bool overlong)>& onLine);

// The same for the file at `path`: onOpen runs once it is open, before its
// first line. Returns "open PATH: reason" when it cannot be opened, "read
// PATH: reason" when it is a directory or a read fails, else "".
std::string readFileLines(const std::string& path, const std::function<void()>& onOpen,
                          const std::function<void(std::string_view, bool overlong)>& onLine);


}  // namespace corvane
