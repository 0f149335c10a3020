#pragma once
// Whether everything printed on standard output got there. Every writer of
// standard output (the log writer, listings, the statistics printout) notes
// a failed write or flush here, with the system's reason, so that the end of
// the run can report it instead of exiting as if nothing was lost.
//
// Who may call what: all functions from any thread at any time.

#include <string_view>

namespace varek_core {

// Notes a failed write or flush of standard output; `err` is its errno. The
// first failure is kept.
void note_stdout_failure(int err) noexcept;
// The errno of the first failure; 0 while there was none.
int stdout_failure() noexcept;
// Writes `text` to standard output (stdio) and flushes it; false, and noted,
// on failure.
bool write_stdout(std::string_view text);

}  // namespace varek_core
