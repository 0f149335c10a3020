#include "app/stdout_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "common/stdout_status.hpp"

namespace varek_core::app {

static constexpr std::string_view kLogTarget = "varek_core::driver";

namespace {
// One process, one descriptor 1: a second redirection would lose the first
// saved descriptor.
std::atomic<bool> g_redirect_active{false};
}  // namespace

void StdoutRedirect::redirect_to(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fatalf("Failed to create output file: {}", std::strerror(errno));
  VLOG_DEBUG("output file opened", kv("path", path));

  if (g_redirect_active.exchange(true)) {
    ::close(fd);
    fatal("Failed to redirect stdout: a redirection is already active");
  }
  // Everything buffered so far belongs to the original standard output.
  logging::flush();
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    int err = errno;
    ::close(fd);
    fatalf("Failed to redirect stdout: {}", std::strerror(err));
  }
  if (::dup2(fd, STDOUT_FILENO) < 0) {
    int err = errno;
    ::close(fd);
    ::close(saved);
    fatalf("Failed to redirect stdout: {}", std::strerror(err));
  }
  file_fd_ = fd;
  saved_stdout_ = saved;
}

void StdoutRedirect::restore() {
  if (saved_stdout_ < 0) return;
  logging::flush();
  ::dup2(saved_stdout_, STDOUT_FILENO);
  ::close(saved_stdout_);
  // Some file systems report a failed write only here.
  if (::close(file_fd_) != 0) note_stdout_failure(errno);
  saved_stdout_ = -1;
  file_fd_ = -1;
  g_redirect_active.store(false);
}

}  // namespace varek_core::app
