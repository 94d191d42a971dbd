// Writing the finished page. A page on disk is replaced only by a complete
// new page: the text goes to a temporary file beside the target, which is
// renamed over the target once every byte is written and flushed, so a
// failed write leaves the previous page as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Writes `page` to `path`, "-" meaning standard output. A regular file (or a
// name not yet taken) is replaced as a whole and gets the mode a new file
// would get (0666 less the process's umask); a symbolic link is followed and
// its target replaced. Anything else that exists under the name (a device, a
// pipe) is written in place. Returns an error text naming `path`, empty on
// success; after an error no temporary file remains.
std::string writePage(const std::string& path, std::string_view page);

// The file that writing a page to `path` replaces: the target of a symbolic
// link, else the name itself.
std::filesystem::path replacedFile(const std::string& path);

}  // namespace corvane
