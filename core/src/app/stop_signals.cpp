#include "app/stop_signals.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/fatal.hpp"

namespace varek_core::app {
namespace {

std::atomic<FdLatch*> g_stop{nullptr};

extern "C" void on_stop_signal(int sig) {
  FdLatch* stop = g_stop.load(std::memory_order_acquire);
  if (stop && stop->set(sig)) return;
  // The second stop signal: the default action, now. The signal stays
  // blocked while this handler runs, so the raised one is delivered on
  // return, and then ends the process.
  const int saved = errno;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

}  // namespace

const FdLatch& install_stop_signals() {
  // Never freed: a signal may arrive while static destructors run.
  static FdLatch* const latch = new FdLatch();
  if (g_stop.exchange(latch, std::memory_order_acq_rel) == latch) return *latch;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  // One handler at a time: a SIGTERM arriving during a SIGINT's handler waits.
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    // A signal the parent set to be ignored stays ignored (a background job
    // of a non-interactive shell ignores SIGINT, nohup-like starters too).
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &sa, nullptr) != 0)
      fatalf("cannot install the handler of signal {}: {}", sig, std::strerror(errno));
  }
  return *latch;
}

}  // namespace varek_core::app
