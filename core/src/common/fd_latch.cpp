#include "common/fd_latch.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/fatal.hpp"

namespace varek_core {

FdLatch::FdLatch() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) fatalf("cannot create an eventfd: {}", std::strerror(errno));
}

FdLatch::~FdLatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FdLatch::set(int reason) noexcept {
  int none = 0;
  if (!reason_.compare_exchange_strong(none, reason == 0 ? -1 : reason, std::memory_order_acq_rel)) return false;
  // Nobody reads the counter, so it stays non-zero and the fd readable. A
  // signal handler must leave errno as it found it.
  const int saved = errno;
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  errno = saved;
  return true;
}

}  // namespace varek_core
