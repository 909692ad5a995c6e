#pragma once
// Standard error output that threads can share.
#include <string_view>

namespace base {

// Writes one line to standard error with a single write (retried only after an interruption or
// a partial write), so that lines written by concurrent threads never interleave. Plain POSIX:
// safe before GLib is touched and in a process that has just forked.
void eprintln(std::string_view line);

}  // namespace base
