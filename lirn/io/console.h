#pragma once
// Lines for the process's console (standard output and standard error)
// that can neither end nor stall the server.
//
// The console is often a pipe to a log collector or a shell: one whose
// reader has gone would raise SIGPIPE, and one that nobody reads would
// block the writing thread, and with it every connection of its loop. So a
// line is written only when it can be written at once, in one write, with
// SIGPIPE held off; otherwise it is dropped and counted, and the count is
// reported ahead of the next line that gets through ("[lirn] 3 console
// lines dropped"). The descriptors' own flags are left alone: they are
// shared with the shell or the supervisor that opened them.

#include <cstddef>
#include <string_view>

namespace lirn::io {

enum class ConsoleStream { out, err };

// Writes `line` (which should end in "\n") to the stream, or drops it.
// Returns true when it was written. Lines longer than a pipe's atomic write
// (4096 bytes) are cut to that length. Any thread may call it.
bool console_line(ConsoleStream stream, std::string_view line);

// console_line() with printf formatting into a bounded buffer: it
// allocates nothing, so it can report an allocation failure.
bool console_linef(ConsoleStream stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket opened later takes one of those numbers and receives
// console lines. Call it before serving starts.
void keep_standard_descriptors_open();

}  // namespace lirn::io
