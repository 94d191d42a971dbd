// Where an output file lands once ".", ".." and symbolic links are
// resolved, whether two outputs name one directory entry, and the refusal
// of a results or trades file that would land inside the archive directory
// a run records or replays (the archive's renames would replace it, or it
// would overwrite the archive).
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

// Whether two output paths name the same directory entry: the same final
// name in the same directory, that directory known by its device and inode
// (so "r.jsonl", "./r.jsonl" and "/abs/dir/r.jsonl" agree, also through a
// link to the directory, and also when the file does not exist yet). The
// final name is not followed: a link and its target are two entries. Paths
// whose directory cannot be read, or that end in "/", "." or "..", agree
// only when written alike.
bool sameDirectoryEntry(const std::string& a, const std::string& b);

// "" or the refusal of the first output (results, then trades when
// tradesOut is not empty) that lies in the archive directory dir:
// "archive DIR: -out PATH is inside the archive being <doing>; write the
// output elsewhere". doing is "recorded" or "replayed".
std::string refuseOutputsInside(const std::string& dir, std::string_view doing,
                                const std::string& out, const std::string& tradesOut);

// "" or the refusal of a metrics file that lies in the archive directory
// dir, where its rename could replace one of the archive's files:
// "archive DIR: CORVANE_METRICS PATH is inside the archive being <doing>;
// write the metrics elsewhere".
std::string refuseMetricsInside(const std::string& dir, std::string_view doing,
                                const std::string& metrics);

// "" or the refusal of a metrics file that its replacing rename would turn
// against the run: a path that exists and is not a regular file (a
// directory, a device, a pipe, or a symbolic link such as /dev/stdout,
// which the rename would replace while the file behind it never saw the
// figures), or a file that is also the results or trades file, or the file
// behind standard output or standard error (the rename would take their
// lines away): "CORVANE_METRICS PATH: <why>; name a file of its own".
std::string refuseMetricsPlace(const std::string& metrics, const std::string& out,
                               const std::string& tradesOut);

}  // namespace corvane
