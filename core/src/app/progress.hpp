#pragma once
// Live progress of a run: one line on standard error, redrawn a few times a
// second by a low-priority thread of its own.
//
//   ProgressReporter progress(rt, STDERR_FILENO);   // starts drawing
//   rt->set_run_end_hook([&] { progress.stop(); });  // gone before the summary
//   rt->run_impl(std::nullopt);
//
// The thread only reads counters the run keeps anyway (VarekRt::live_counters)
// and writes to its own descriptor, so it costs the engine nothing. Each
// redraw ends with the cursor back at the start of the line: a log line
// written to the same terminal meanwhile overwrites the progress text instead
// of being appended to it, and the next redraw appears below it.
//
// Who may call what: the constructor and stop() from one thread (the
// driver's); stop() is idempotent and also run by the destructor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varek_core {
class VarekRt;
}

namespace varek_core::app {

// One reading of the run, as shown.
struct ProgressSample {
  std::chrono::nanoseconds elapsed{0};   // since drawing started
  uint64_t frames_completed = 0;
  uint64_t max_frames = 0;
  std::optional<uint64_t> max_runtime;   // seconds; shown instead of the frame target
  double frames_per_s = 0;               // since the previous reading
  uint64_t p99_ns = 0;                   // frame latency so far
  std::optional<uint64_t> dropped_frames;  // graphs with network input only
};

// The text of the line, without control characters, for example
// "1234/5000 frames  25%  24613 frames/s  p99 812 us".
std::string progress_line(const ProgressSample& s);

class ProgressReporter {
 public:
  static constexpr std::chrono::milliseconds kPeriod{250};

  ProgressReporter(std::shared_ptr<const VarekRt> rt, int fd, std::chrono::milliseconds period = kPeriod);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Stops the thread and erases the line if one was drawn; returns once the
  // erase is written, so output that follows starts on a clean line.
  void stop();

 private:
  void loop();
  void draw(const std::string& text);

  std::shared_ptr<const VarekRt> rt_;
  int fd_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool drawn_ = false;  // written by the thread, read by stop() after the join
  std::thread thread_;
};

}  // namespace varek_core::app
