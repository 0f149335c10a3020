#pragma once
// The run sequence of varek-core: logging, output redirection, the bridge
// check, then load, schedule, compile, build, run and report.

#include "app/args.hpp"

namespace varek_core::app {

// Runs the whole sequence for parsed options; returns the process exit
// status. Configuration errors print their message and exit with status 1 from
// inside; internal failures are fatal.
int run(const Args& args);

}  // namespace varek_core::app
