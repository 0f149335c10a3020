#include "app/progress.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "runtime/varek_rt.hpp"

namespace varek_core::app {

namespace {

std::string latency_text(uint64_t ns) {
  if (ns < 1000) return fmt::format("{} ns", ns);
  if (ns < 1000000) return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{:.1f} ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.2f} s", static_cast<double>(ns) / 1e9);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken stream: the display is best effort
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Columns of the terminal behind fd; 0 when it is not one.
size_t terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

std::string progress_line(const ProgressSample& s) {
  std::string line;
  const double secs = std::chrono::duration<double>(s.elapsed).count();
  if (s.max_runtime) {
    line = fmt::format("{:.1f}/{} s  {} frames", secs, *s.max_runtime, s.frames_completed);
  } else {
    line = fmt::format("{}/{} frames", s.frames_completed, s.max_frames);
    if (s.max_frames > 0) line += fmt::format("  {}%", s.frames_completed * 100 / s.max_frames);
  }
  line += fmt::format("  {} frames/s", static_cast<uint64_t>(s.frames_per_s + 0.5));
  line += s.p99_ns ? "  p99 " + latency_text(s.p99_ns) : std::string("  p99 -");
  if (s.dropped_frames) line += fmt::format("  dropped {}", *s.dropped_frames);
  return line;
}

ProgressReporter::ProgressReporter(std::shared_ptr<const VarekRt> rt, int fd, std::chrono::milliseconds period)
    : rt_(std::move(rt)), fd_(fd), period_(period) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread, no display; the run itself does not depend on it.
  }
}

ProgressReporter::~ProgressReporter() { stop(); }

void ProgressReporter::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (drawn_) write_all(fd_, "\r\x1b[K");
}

void ProgressReporter::draw(const std::string& text) {
  std::string out = "\r";
  const size_t cols = terminal_columns(fd_);
  // A line wider than the terminal wraps, and "\r" would then return to its
  // last row only.
  out += cols > 1 && text.size() >= cols ? text.substr(0, cols - 1) : text;
  out += "\x1b[K\r";
  write_all(fd_, out);
  drawn_ = true;
}

void ProgressReporter::loop() {
  pthread_setname_np(pthread_self(), "progress");
  // The lowest priority there is short of SCHED_IDLE: the display must never
  // take time from the run it shows. The thread stays on the cores of the
  // thread that started it (the driver's main core), away from the workers.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);

  const auto start = std::chrono::steady_clock::now();
  auto prev_time = start;
  uint64_t prev_frames = rt_->live_counters().frames_completed;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, period_, [this] { return stopping_; })) return;
    lock.unlock();
    const LiveCounters c = rt_->live_counters();
    const auto now = std::chrono::steady_clock::now();
    ProgressSample s;
    s.elapsed = now - start;
    s.frames_completed = c.frames_completed;
    s.max_frames = c.max_frames;
    s.max_runtime = c.max_runtime;
    const double dt = std::chrono::duration<double>(now - prev_time).count();
    s.frames_per_s = dt > 0 ? static_cast<double>(c.frames_completed - prev_frames) / dt : 0;
    s.p99_ns = c.p99_ns;
    if (c.network) s.dropped_frames = c.dropped_frames;
    prev_time = now;
    prev_frames = c.frames_completed;
    draw(progress_line(s));
    lock.lock();
  }
}

}  // namespace varek_core::app
