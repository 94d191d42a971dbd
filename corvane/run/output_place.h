// Where an output file lands once ".", ".." and symbolic links are
// resolved, and the refusal of a results or trades file that would land
// inside the archive directory a run records or replays (the archive's
// renames would replace it, or it would overwrite the archive).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The absolute path that path names, with ".", ".." and every symbolic link
// of its existing part resolved (a link's target too, as far as it exists);
// components that do not exist yet are kept as written, so a file about to
// be created, or a directory about to be made, resolves to where it will
// be. "" when path is empty or cannot be resolved (the working directory is
// gone, or the links run in a loop).
std::string resolvedPath(const std::string& path);

// Whether path lies in dir (or is dir), after both are resolved. A path or
// directory that cannot be resolved is compared as written.
bool pathInside(const std::string& path, const std::string& dir);

// "" or the refusal of the first output (results, then trades when
// tradesOut is not empty) that lies in the archive directory dir:
// "archive DIR: -out PATH is inside the archive being <doing>; write the
// output elsewhere". doing is "recorded" or "replayed".
std::string refuseOutputsInside(const std::string& dir, std::string_view doing,
                                const std::string& out, const std::string& tradesOut);

}  // namespace corvane
