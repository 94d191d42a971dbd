// The files a report writes, checked before any of them is written: exit
// status 2 then means that nothing was written. Each target ("-" is
// standard output) must be one writePage can write (page_write.h): not a
// directory, in a directory that exists and may be written (where the
// replacing file is made), or a device or pipe that may be written in
// place; and no two targets may be one file, by name or by device and
// inode (a link, "./x" beside "x").
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct OutputTarget {
  std::string Flag;  // "-o", "-json", as the message names it
  std::string Path;
};

// An error text naming the target and the reason ("create /nonexistent/x.json:
// No such file or directory", "-json ./ok.html is the same file as -o
// ok.html"); "" when every target may be written.
std::string checkOutputTargets(const std::vector<OutputTarget>& targets);

}  // namespace corvane
