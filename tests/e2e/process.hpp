#pragma once
// Runs a program as a child process with captured standard output and error.

#include <string>
#include <vector>

namespace varek_test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the child; 0 when it exited
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> set_env;    // "NAME=value", added to the inherited environment
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  std::string cwd;                     // empty: the test's own directory
  int timeout_s = 120;                 // the child is killed after this long
  // Standard output goes to a file the test reads (out), unless one of these
  // says otherwise (out is then empty): a path of the caller's (/dev/full),
  // or a pipe whose reading end is closed before the child starts.
  std::string stdout_path;
  bool stdout_closed_pipe = false;
};

// A running child; wait() collects its result (and is called by the
// destructor if nobody did).
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Polls the child's standard output until it contains `text`; false when the
  // child ends or `timeout_s` passes first.
  bool wait_for_output(const std::string& text, int timeout_s) const;
  // The same for its standard error.
  bool wait_for_error(const std::string& text, int timeout_s) const;
  ProcessResult wait();

 private:
  bool wait_for(const std::string& path, const std::string& text, int timeout_s) const;

  int pid_ = -1;
  bool reaped_ = false;
  int timeout_s_;
  std::string out_path_, err_path_, out_base_, err_base_;
  ProcessResult result_;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& opts = {});

// The first of two consecutive UDP ports on 127.0.0.1 that were free when
// probed (`lowest` .. `lowest + span`), or -1.
int free_port_pair(int lowest, int span);

}  // namespace varek_test
