/*
 * Derives output names from the timing path by cutting the string alone, without touching the file
 * system.
 */
#include "app/record_paths.hpp"

namespace varek_core::app {

std::string timing_base_name(const std::string& timing_path) {
  size_t slash = timing_path.rfind('/');
  return slash == std::string::npos ? timing_path : timing_path.substr(slash + 1);
}

std::string sched_record_path(const std::optional<std::string>& timing_path) {
  if (!timing_path) return "scheduler_record.csv";
  std::string base = timing_base_name(*timing_path);
  // Cuts at the first dot: "out/a.b.txt" has stem "a" and yields "out/a_sched.csv".
  std::string stem = base.substr(0, base.find('.'));
  size_t slash = timing_path->rfind('/');
  std::string dir = slash == std::string::npos ? "" : timing_path->substr(0, slash + 1);
  return dir + stem + "_sched.csv";
}

}  // namespace varek_core::app
