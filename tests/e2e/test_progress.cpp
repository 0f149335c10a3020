// The live progress line: its text, and varek-core run with its standard
// error on a pipe and on a pseudo-terminal. Frames come from the traffic
// generator at a fixed packet rate, so a run lasts about a second whatever
// the machine's speed: long enough for several redraws.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/progress.hpp"
#include "common/log.hpp"
#include "graph/graph_gen.hpp"
#include "process.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"

// Checks the run progress line at three depths: the text built from fixed samples, the point at
// which the run-end hook fires inside an in-process runtime, and the bytes a spawned varek-core
// writes to a pipe or pseudo-terminal. For the spawned runs, the fixture writes a network graph
// into a temporary folder. Session starts the program there and gathers its output on a reader
// thread, and the traffic generator then feeds it packets. The order matters: sockets must be
// bound before packets are sent, and the child must be waited for before its text is judged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgressLine, ShowsTheRunsOwnBound) {
  using varek_core::app::ProgressSample;
  struct Case {
    const char* name;
    ProgressSample s;
    std::string line;
  };
  ProgressSample frames;
  frames.frames_completed = 1250;
  frames.max_frames = 5000;
  frames.frames_per_s = 24612.6;
  frames.p99_ns = 81234;
  // Copies the 5000 frame target too, so this sample has both bounds set; the expected line shows
  // only the time bound, with frames as a plain count.
  ProgressSample timed = frames;
  timed.max_runtime = 30;
  timed.elapsed = 12340ms;
  timed.p99_ns = 0;  // no frame finished yet
  ProgressSample network = frames;
  network.dropped_frames = 3;
  network.p99_ns = 2500000000;
  // The numbers pin the rounding: 1250 of 5000 is 25%, 24612.6 becomes 24613, 81234 ns becomes
  // 81.2 us, 2500000000 ns becomes 2.50 s, and 12340 ms becomes 12.3 s. The dropped count is
  // expected only where the sample sets it.
  const Case cases[] = {
      {"frame target", frames, "1250/5000 frames  25%  24613 frames/s  p99 81.2 us"},
      {"time limit", timed, "12.3/30 s  1250 frames  24613 frames/s  p99 -"},
      {"network input", network, "1250/5000 frames  25%  24613 frames/s  p99 2.50 s  dropped 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(varek_core::app::progress_line(c.s), c.line) << c.name;
}

// The driver takes the line down in the run-end hook; the hook must come
// after the last frame and before the run summary reaches the output.
TEST(RunEndHook, RunsOnceAfterTheLastFrameBeforeTheSummary) {
  using namespace varek_core;
  // Four "a" tasks feed one "b" that waits on indexes 0 to 3, so a frame has a real dependency to
  // resolve but does no work.
  auto spec = graph_gen::from_json_str(R"({"nodes": [
      {"name": "a", "factor": 4, "function": "noop", "args": []},
      {"name": "b", "function": "noop",
       "args": [{"type": "$barrier", "predecessor": {"name": "a", "indexes": "0-3"}}]}]})",
                                       1);
  ASSERT_TRUE(spec.ok());
  // Everything but run_control is silenced, which keeps the captured output down to the messages
  // whose order is being tested.
  ASSERT_TRUE(logging::install(*logging::Filter::parse("off,varek_core::run_control=info"), false));

  SchedulerConfig sc;
  sc.epoch = std::chrono::steady_clock::now();
  sc.core_offset = 0;
  sc.usable_cores = std::vector<uint64_t>{0, 1, 2};  // main, resolution, worker
  sc.kind = 2;
  auto sched = create_scheduler(sc);
  VarekRtBuilder b;
  b.config.slots = 4;
  b.config.max_frames = 200;
  b.scheduler = sched;
  b.start = sc.epoch;
  b.compiled = std::make_shared<GraphCompiled>(
      compile(std::move(spec.value()), [&](const std::optional<WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); }));
  auto built = b.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  std::shared_ptr<VarekRt> rt = std::move(built.value());

  int calls = 0;
  // Filled inside the hook and checked after the run, so the expectations describe the counters at
  // the moment the hook fired, not at the end.
  LiveCounters at_hook;
  testing::internal::CaptureStdout();
  rt->set_run_end_hook([&] {
    ++calls;
    at_hook = rt->live_counters();
    logging::flush();  // whatever was logged so far is on stdout before the marker
    std::fputs("<hook>\n", stdout);
    std::fflush(stdout);
  });
  ASSERT_TRUE(rt->run_impl(std::nullopt).ok());
  // Pushes out log text still pending, so the summary is in the capture before it is taken.
  logging::flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(at_hook.frames_completed, 200u);
  EXPECT_EQ(at_hook.max_frames, 200u);
  EXPECT_GT(at_hook.p99_ns, 0u);
  EXPECT_FALSE(at_hook.network);
  // A missing marker also fails the comparison below: find then returns npos, which is not less
  // than the summary's position.
  const size_t hook = out.find("<hook>"), summary = out.find("run summary");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_LT(hook, summary) << out;
  rt.reset();
  sched.reset();
}

#ifdef VAREK_TRAFFICGEN

// At 8 packets a frame this makes 8000 packets, which take about one second at the rate below.
constexpr int kFrames = 1000;
constexpr int kPacketsPerS = 8000;  // 8 packets a frame: 1000 frames a second

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A file that does not exist yet reads as an empty string, so callers can poll for a log before
// the child has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// varek-core with standard output and error both on one pipe or on one
// pseudo-terminal; what it writes is collected in order.
class Session {
 public:
  enum class Kind { Pipe, Terminal };

  Session(Kind kind, const std::vector<std::string>& args, const std::string& cwd) {
    int child_end = -1;
    if (kind == Kind::Pipe) {
      int fds[2];
      // Close-on-exec keeps both original descriptors out of the child's program; only the copies
      // made on 1 and 2 survive there. A stray write end would stop the reader from ever seeing
      // the end of the pipe.
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      read_fd_ = fds[0];
      child_end = fds[1];
    } else {
      // The size is given explicitly because a pseudo-terminal opened without one reports zero
      // rows and columns.
      winsize ws{};
      ws.ws_col = 200;
      ws.ws_row = 50;
      if (::openpty(&read_fd_, &child_end, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
      ::fcntl(read_fd_, F_SETFD, FD_CLOEXEC);
      ::fcntl(child_end, F_SETFD, FD_CLOEXEC);
    }
    // The child inherits this process's environment except for the two settings that could change
    // its log output, so the caller's shell cannot affect the text matched later.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("VAREK_LOG=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> full{VAREK_CORE_BIN};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once the vector is complete, since growing it could move the
    // strings and leave them dangling. The same holds for the environment above.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_end, 1);
    posix_spawn_file_actions_adddup2(&fa, child_end, 2);
    // Relative names such as "run.log" land in cwd because the directory change comes before the
    // program starts. A relative VAREK_CORE_BIN would be looked up from there as well.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const int rc = ::posix_spawn(&pid_, VAREK_CORE_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(child_end);  // the reader sees the end once the child's copies are gone
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    // Reads all the time, so the child cannot stall on a full pipe or terminal buffer. The lock
    // covers only the append, not the blocking read, so text() stays usable while the child is
    // quiet.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EOF on a pipe, EIO on a terminal whose other side closed
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  // Handles a test that returns early on a failed assertion: the child is killed and reaped, then
  // the reader is joined. The descriptor is closed last because the reader uses it until it ends.
  ~Session() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

  // Exit status (128 + signal when killed); the child is killed after 60 s.
  int wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Zero means the child is still running, so this polls every 10 ms. Past the deadline the kill
    // is repeated until the child is reaped, and a child ended that way gives 128 + 9 = 137.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    // From here the pid may be reused by another process, so the destructor must no longer signal
    // it.
    reaped_ = true;
    // Joining here means that text() called after wait() returns the complete output, including
    // the last bytes written before exit.
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // The destructor signals only a positive pid; kill with -1 would reach every process the user
  // may signal.
  pid_t pid_ = -1;
  bool reaped_ = false;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// Checks every 20 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts, and even a zero timeout gets one check.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One way of starting the program: where its output goes, the extra arguments, and whether the
// progress line is expected to appear.
struct ProgressCase {
  const char* name;
  Session::Kind kind;
  std::vector<std::string> args;
  bool drawn;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProgressCase; without it, failures would show the raw bytes of the struct.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressRun : public ::testing::TestWithParam<ProgressCase> {
 protected:
  void SetUp() override {
    // The temporary folder honours TMPDIR, as mkdtemp's callers should.
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable and holds the
    // real folder name afterwards. An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varek_progress_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the graph and returns its path. Two sockets, 64-byte packets and 8 packets a frame must
  // match the flags given to the traffic generator, and the factor of 8 gives one "body" task for
  // each packet of a frame. The stream is a temporary, so the file is closed before the path is
  // handed out.
  std::string network_graph(int port) {
    const fs::path p = dir_ / "net.json";
    std::ofstream(p) << R"({
      "nodes": [
        {"name": "body", "factor": 8, "function": "packet_body",
         "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
        {"name": "sink", "function": "noop",
         "args": [{"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-7"}}]}
      ],
      "network_config": {
        "socket_type": "udp", "address": "127.0.0.1", "start_port": )" +
                            std::to_string(port) + R"(,
        "num_sockets": 2, "packet_length": 64, "frame_packets": 8, "buffer_depth": 64,
        "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
        "index_function": {"function": "packet_index", "args": []}
      }
    })";
    return p.string();
  }

  fs::path dir_;
};

TEST_P(ProgressRun, DrawnOnlyWhereItBelongs) {
  const ProgressCase& c = GetParam();
  const int port = varek_test::free_port_pair(30000, 10000);
  ASSERT_GT(port, 0);
  std::vector<std::string> args{"--json", network_graph(port), "--dylib", VAREK_BRIDGE, "--slots", "8",
                                "--max-frames", std::to_string(kFrames)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // With --output the log, including the bind message and the summary, is looked for in the file
  // instead of in the captured stream.
  const bool to_file = std::find(c.args.begin(), c.args.end(), "--output") != c.args.end();
  const fs::path log_file = dir_ / "run.log";

  Session s(c.kind, args, dir_.string());
  // Packets sent before the sockets are bound would be lost.
  ASSERT_TRUE(eventually(
      [&] { return contains(to_file ? slurp(log_file) : s.text(), "bound UDP sockets"); }, 60s))
      << s.text();
  varek_test::ProcessResult sent = varek_test::run_process(
      VAREK_TRAFFICGEN, {"--port", std::to_string(port), "--ports", "2", "--packet-size", "64", "--frame-packets",
                         "8", "--frames", std::to_string(kFrames), "--rate", std::to_string(kPacketsPerS), "--quiet"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(s.wait(), 0) << s.text();

  // Taken after wait() has joined the reader, so nothing is still on its way.
  const std::string seen = s.text();
  const std::string summary_at = to_file ? slurp(log_file) : seen;
  ASSERT_TRUE(contains(summary_at, "run summary")) << summary_at;
  if (!c.drawn) {
    EXPECT_FALSE(contains(seen, "frames/s")) << seen;
    EXPECT_FALSE(contains(seen, "\x1b[K")) << seen;
    return;
  }
  EXPECT_TRUE(contains(seen, "/" + std::to_string(kFrames) + " frames")) << seen;
  EXPECT_TRUE(contains(seen, "  dropped ")) << seen;  // network input: the count is shown
  if (to_file) {
    // Standard error only: the output file holds the log, never the line.
    const std::string file = slurp(log_file);
    EXPECT_FALSE(contains(file, "frames/s")) << file;
    EXPECT_FALSE(contains(file, "\x1b[K")) << file;
  } else {
    // Erased before the summary is written, and not drawn again after it.
    const size_t summary = seen.find("run summary");
    // Both streams share one descriptor, so positions in the text reflect the order of writing. If
    // the line was never drawn, rfind gives npos and the assertion below fails.
    const size_t last_line = seen.rfind("frames/s");
    ASSERT_LT(last_line, summary) << seen;
    EXPECT_TRUE(contains(seen.substr(last_line, summary - last_line), "\r\x1b[K")) << seen;
  }
}

// The cases cover the default for each kind of output and the flags that override it: a terminal
// draws unless --no-progress or --output is given, and a pipe draws only with --progress. The
// names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    StderrKinds, ProgressRun,
    ::testing::Values(ProgressCase{"pipe_off_by_default", Session::Kind::Pipe, {}, false},
                      ProgressCase{"pipe_forced_never_into_output_file", Session::Kind::Pipe,
                                   {"--progress", "--output", "run.log"}, true},
                      ProgressCase{"terminal_on_by_default", Session::Kind::Terminal, {}, true},
                      ProgressCase{"terminal_no_progress", Session::Kind::Terminal, {"--no-progress"}, false},
                      ProgressCase{"terminal_off_with_output_file", Session::Kind::Terminal, {"--output", "run.log"},
                                   false}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

#endif

}  // namespace
