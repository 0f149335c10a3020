#pragma once
// Ctrl-C and SIGTERM stop a run gracefully: the first SIGINT or SIGTERM sets
// the process's stop latch, which run control waits for (the run then stops
// as at its time limit and the driver still writes every output); a second
// one ends the process at once, by the signal's default action.
//
//   const FdLatch& stop = install_stop_signals();   // before the run
//   rt->set_stop_request(&stop);
//   ...
//   if (stop.is_set()) status = stop_exit_status(stop.reason());
//
// The handler does nothing but set the latch (FdLatch::set is
// async-signal-safe) or, the second time, restore the default action and
// raise the signal again. SIGUSR1 and every other signal are left alone, and
// so is a stop signal that the process was started with ignored.
//
// Who may call what: install_stop_signals from the main thread, more than
// once (the handlers are installed the first time); the latch lives until
// the process ends.

#include "common/fd_latch.hpp"

namespace varek_core::app {

const FdLatch& install_stop_signals();

// 128 + the signal number, the shell's status for a process a signal ended.
inline int stop_exit_status(int signal) { return 128 + signal; }

}  // namespace varek_core::app
