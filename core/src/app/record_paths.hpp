#pragma once
// File names of the run's outputs derived from the --timing path.

#include <optional>
#include <string>

namespace varek_core::app {

// Text after the last '/' of the timing path (all of it without one); the
// statistics printout uses it as its title.
std::string timing_base_name(const std::string& timing_path);

// Scheduler records: "{stem}_sched.csv" in the timing file's directory, stem
// being the base name up to its first '.'; "scheduler_record.csv" in the
// current directory without a timing file.
std::string sched_record_path(const std::optional<std::string>& timing_path);

}  // namespace varek_core::app
