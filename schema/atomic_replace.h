// Replacing a file as a whole, for both programs (the sweep's metrics file,
// the report's page and JSON): the new contents go to a new file of a name
// no other process picks, in the target's directory (".<name>.<16 random
// hex digits>.tmp": hidden, and ending in neither the target's nor any
// collector's suffix), which is synced, renamed over the target, and then
// the directory is synced. A reader sees the old file or the new one, never
// a part of either; once this returns 0 the new file survives a crash. On a
// failure the temporary file is removed and the target is left as it was.
//
// The random part comes from the kernel, so that two processes with one
// process id (two containers, each with its own PID namespace, writing one
// mounted directory) never share a temporary file.
//
// Safe in a signal handler: system calls only, into buffers of fixed size.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace corvane {

// The step that failed: creating the temporary file, or writing, syncing or
// renaming it (the target's directory synced included).
enum class ReplaceStep { kNone, kCreate, kWrite };

struct ReplaceResult {
  int err = 0;  // 0, or the errno of the failed step
  ReplaceStep step = ReplaceStep::kNone;
};

// Replaces the file at path (not followed when it is a symbolic link: the
// link itself is replaced) with size bytes at data. The new file is created
// with mode, less the process's umask.
ReplaceResult replaceFileAtomically(const char* path, const char* data, size_t size,
                                    mode_t mode = 0666);

}  // namespace corvane
