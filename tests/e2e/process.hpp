#pragma once
// Runs a program as a child process with captured standard output and error.

#include <string>
#include <vector>

namespace varek_test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> set_env;    // "NAME=value", added to the inherited environment
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  std::string cwd;                     // empty: the test's own directory
  int timeout_s = 120;                 // the child is killed after this long
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& opts = {});

}  // namespace varek_test
