#pragma once
// Sends everything the process writes to standard output into a file for the
// rest of the run, and puts the original standard output back at the end.

#include <string>

namespace varek_core::app {

class StdoutRedirect {
 public:
  StdoutRedirect() = default;
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
  ~StdoutRedirect() { restore(); }

  // Creates or truncates `path` (mode 0666 before the umask), logs "output
  // file opened" on the still-original standard output, then points
  // descriptor 1 at the file. Any failure is fatal, including a second
  // redirection while one is active.
  void redirect_to(const std::string& path);

  // Flushes and restores descriptor 1, closing the saved descriptors (a
  // failed close is noted as a failed write, common/stdout_status.hpp). Safe
  // to call when nothing is redirected and more than once.
  void restore();

  bool active() const { return saved_stdout_ >= 0; }

 private:
  int file_fd_ = -1;
  int saved_stdout_ = -1;
};

}  // namespace varek_core::app
