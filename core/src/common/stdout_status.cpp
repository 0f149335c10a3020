/*
 * Keeps the errno of the first failed stdout write in one process-wide atomic, where 0 means no
 * failure so far.
 */
#include "common/stdout_status.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace varek_core {
namespace {
std::atomic<int> g_first_failure{0};
}  // namespace

void note_stdout_failure(int err) noexcept {
  int none = 0;
  // A failure without errno still counts.
  g_first_failure.compare_exchange_strong(none, err != 0 ? err : EIO, std::memory_order_acq_rel);
}

int stdout_failure() noexcept { return g_first_failure.load(std::memory_order_acquire); }

bool write_stdout(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    note_stdout_failure(errno);
    return false;
  }
  // stdio buffers output, so a failed write may surface only here, even when `text` is empty.
  if (std::fflush(stdout) != 0) {
    note_stdout_failure(errno);
    return false;
  }
  return true;
}

}  // namespace varek_core
