// Stopping a run from outside: SIGINT and SIGTERM stop it as its time limit
// does and every requested output is still written; a second signal ends
// the process at once; a frame that cannot finish is cut short within a
// bound; and the summary of a stopped run accounts for every frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using varek_test::Child;
using varek_test::ProcessOptions;
using varek_test::ProcessResult;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A field of the "run summary" line; absent when the line or the field is missing.
std::optional<uint64_t> summary_field(const std::string& log, const std::string& key) {
  const size_t line = log.rfind("run summary");
  if (line == std::string::npos) return std::nullopt;
  const std::string text = log.substr(line, log.find('\n', line) - line);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(" " + key + "=([0-9]+)"))) return std::nullopt;
  return std::stoull(m[1]);
}

uint64_t count_of(const std::string& text, const std::string& needle) {
  uint64_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varek_stop_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

ProcessOptions quiet_options(const fs::path& dir) {
  ProcessOptions o;
  o.cwd = dir.string();
  o.set_env = {"NO_COLOR=1"};
  o.unset_env = {"VAREK_LOG"};
  o.timeout_s = 60;
  return o;
}

constexpr const char* kFanInGraph = R"({"nodes": [
  {"name": "src", "factor": 4, "function": "noop", "args": []},
  {"name": "sink", "function": "noop", "args": [{"type": "$barrier", "predecessor": {"name": "src", "indexes": "0-3"}}]}
]})";

std::string network_graph(int port) {
  return R"({"nodes": [
    {"name": "body", "factor": 4, "function": "packet_body",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
    {"name": "sink", "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-3"}}]}],
   "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": )" +
         std::to_string(port) + R"(, "num_sockets": 2, "packet_length": 64, "frame_packets": 4, "buffer_depth": 8,
     "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
     "index_function": {"function": "packet_index", "args": []}}})";
}

// ---------------------------------------------------------------------------
// The first SIGINT or SIGTERM: the run stops, the outputs are written and
// parse, the summary says how many frames ran and how many were cut short,
// and the exit status is 128 + the signal.

enum class Input { Generated, NetworkWithoutTraffic };
enum class Output { Timing, Trace, DumpState };

struct StopCase {
  int signal;
  Input input;
  Output output;
};

std::string case_name(const ::testing::TestParamInfo<StopCase>& info) {
  const StopCase& c = info.param;
  std::string name = c.signal == SIGINT ? "Sigint" : "Sigterm";
  name += c.input == Input::Generated ? "_Generated" : "_NetworkWithoutTraffic";
  name += c.output == Output::Timing ? "_Timing" : c.output == Output::Trace ? "_Trace" : "_DumpState";
  return name;
}

class GracefulStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(GracefulStop, WritesTheOutputsAndTheSummaryAndExitsWithTheSignalsStatus) {
  const StopCase& c = GetParam();
  TempDir dir;
  std::string graph;
  std::string live_line;
  if (c.input == Input::Generated) {
    graph = dir.write("graph.json", kFanInGraph);
    live_line = "slot completed frame";
  } else {
    const int port = varek_test::free_port_pair(40000, 20000);
    ASSERT_GT(port, 0);
    graph = dir.write("graph.json", network_graph(port));
    live_line = "network receiver infrastructure ready";
  }
  // Network input keeps a flag per frame number it may see: a run that
  // would wait for a billion frames would first spend seconds zeroing them.
  const char* max_frames = c.input == Input::Generated ? "1000000000" : "1000";
  std::vector<std::string> args{"--json", graph, "--dylib", VAREK_BRIDGE, "--slots", "4", "--max-frames",
                                max_frames, "--no-progress"};
  const char* file = c.output == Output::Timing ? "stats.txt" : c.output == Output::Trace ? "trace.json" : "state.json";
  args.push_back(c.output == Output::Timing ? "--timing" : c.output == Output::Trace ? "--trace" : "--dump-state");
  args.push_back(file);

  Child child(VAREK_CORE_BIN, args, quiet_options(dir.path()));
  ASSERT_TRUE(child.wait_for_output(live_line, 60)) << child.out_so_far();
  ASSERT_EQ(::kill(child.pid(), c.signal), 0);
  const ProcessResult r = child.wait();

  EXPECT_EQ(r.signal, 0) << "ended by the signal instead of stopping";
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_TRUE(contains(r.out, "stop requested")) << r.out.substr(0, 4000);
  EXPECT_TRUE(contains(r.out, c.signal == SIGINT ? "signal=SIGINT" : "signal=SIGTERM"));
  const std::optional<uint64_t> frames = summary_field(r.out, "frames");
  const std::optional<uint64_t> incomplete = summary_field(r.out, "incomplete");
  ASSERT_TRUE(frames && incomplete) << "no run summary with frames and incomplete:\n" << r.out.substr(0, 4000);
  if (c.input == Input::NetworkWithoutTraffic) {
    EXPECT_EQ(*frames, 0u);
    EXPECT_EQ(*incomplete, 0u);
    EXPECT_EQ(summary_field(r.out, "dropped_frames"), 0u);
  } else {
    EXPECT_GT(*frames, 0u);
  }

  const std::string text = slurp(dir.path() / file);
  ASSERT_FALSE(text.empty()) << file << " was not written";
  switch (c.output) {
    case Output::Timing:
      EXPECT_TRUE(contains(text, "Total Frames Processed: " + std::to_string(*frames) + "\n")) << text;
      break;
    case Output::Trace: {
      const nlohmann::json doc = nlohmann::json::parse(text);  // throws (fails the test) on a torn file
      uint64_t spans = 0;
      for (const auto& e : doc.at("traceEvents"))
        if (e.at("ph") == "b") ++spans;
      // Frames 0 .. 999 are traced; a frame cut short is left out.
      const uint64_t traced = std::min<uint64_t>(*frames + *incomplete, 1000);
      EXPECT_LE(spans, traced);
      EXPECT_GE(spans + *incomplete, traced);
      break;
    }
    case Output::DumpState: {
      const nlohmann::json doc = nlohmann::json::parse(text);
      EXPECT_EQ(doc.at("progress").at("frames_completed").get<uint64_t>(), *frames);
      EXPECT_TRUE(doc.at("progress").at("shutdown").get<bool>());
      break;
    }
  }
}

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> out;
  for (int sig : {SIGINT, SIGTERM})
    for (Input in : {Input::Generated, Input::NetworkWithoutTraffic})
      for (Output o : {Output::Timing, Output::Trace, Output::DumpState}) out.push_back({sig, in, o});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Signals, GracefulStop, ::testing::ValuesIn(stop_cases()), case_name);

// ---------------------------------------------------------------------------
// A frame whose task runs for ten seconds cannot finish: one signal cuts it
// short after the bounded wait and says so; a second signal, sent while the
// run waits for it, ends the process at once without any of the stop's work.

// "start" logs a line when frame 0 is under way; "stuck" then holds it.
constexpr const char* kStuckGraph = R"({"nodes": [
  {"name": "start", "function": "log_value", "args": []},
  {"name": "stuck", "function": "busy_ns", "args": [{"type": "u64", "value": "10000000000"},
                                                     {"type": "$res", "predecessor": {"name": "start", "indexes": "0"}}]},
  {"name": "after", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "stuck", "indexes": "0"}}]}
]})";

TEST(StopWithAFrameThatCannotFinish, OneSignalCutsItShortTwoSignalsEndTheProcess) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "two signals" : "one signal");
    TempDir dir;
    const std::string graph = dir.write("stuck.json", kStuckGraph);
    Child child(VAREK_CORE_EXAMPLES_BIN,
                {"--json", graph, "--dylib", VAREK_BRIDGE, "--max-frames", "3", "--timing", "stats.txt",
                 "--no-progress"},
                quiet_options(dir.path()));
    ASSERT_TRUE(child.wait_for_output("log_value", 60)) << child.out_so_far();
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    auto last_signal = Clock::now();
    if (second) {
      // The stop waits a second for the stuck frame: signal again meanwhile.
      ASSERT_TRUE(child.wait_for_output("stop requested", 30)) << child.out_so_far();
      ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
      last_signal = Clock::now();
    }
    const ProcessResult r = child.wait();
    // The busy task would hold the process for ten seconds.
    EXPECT_LT(Clock::now() - last_signal, std::chrono::seconds(8));
    if (second) {
      EXPECT_EQ(r.signal, SIGTERM) << r.out;
      EXPECT_FALSE(contains(r.out, "run summary")) << r.out;
      continue;
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_TRUE(contains(r.out, "frames in flight abandoned at the stop incomplete=1 frames=0")) << r.out;
    EXPECT_EQ(summary_field(r.out, "frames"), 0u) << r.out;
    EXPECT_EQ(summary_field(r.out, "incomplete"), 1u) << r.out;
    EXPECT_TRUE(contains(slurp(dir.path() / "stats.txt"), "Total Frames Processed: 0\n"));
  }
}

// ---------------------------------------------------------------------------
// At a --max-runtime stop every frame whose last task ran is in the summary's
// count (or in its incomplete count): the sink logs one line per frame it
// ran. Frames in flight at the limit used to run to their end unseen.

constexpr const char* kLoggedSinkGraph = R"({"nodes": [
  {"name": "src", "factor": 4, "function": "noop", "args": []},
  {"name": "sink", "function": "log_value", "args": [{"type": "$barrier", "predecessor": {"name": "src", "indexes": "0-3"}}]}
]})";

TEST(MaxRuntimeStop, SummaryAccountsForEveryFrameWhoseTasksRan) {
  for (const std::vector<std::string>& sched : {std::vector<std::string>{}, std::vector<std::string>{"--custom", "--workers", "2"}}) {
    SCOPED_TRACE(sched.empty() ? "pool, one worker" : "custom, two workers");
    TempDir dir;
    const std::string graph = dir.write("sink.json", kLoggedSinkGraph);
    std::vector<std::string> args{"--json", graph, "--dylib", VAREK_BRIDGE, "--slots", "4", "--max-frames",
                                  "1000000000", "--max-runtime", "1", "--timing", "stats.txt", "--no-progress"};
    args.insert(args.end(), sched.begin(), sched.end());
    const ProcessResult r = varek_test::run_process(VAREK_CORE_EXAMPLES_BIN, args, quiet_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<uint64_t> frames = summary_field(r.out, "frames");
    const std::optional<uint64_t> incomplete = summary_field(r.out, "incomplete");
    ASSERT_TRUE(frames && incomplete) << "no run summary with frames and incomplete";
    const uint64_t sink_runs = count_of(r.out, "INFO varek_examples: log_value");
    EXPECT_GT(*frames, 0u);
    EXPECT_GE(sink_runs, *frames);
    EXPECT_LE(sink_runs, *frames + *incomplete) << "frames whose sink ran are missing from the summary";
    EXPECT_TRUE(contains(slurp(dir.path() / "stats.txt"), "Total Frames Processed: " + std::to_string(*frames) + "\n"));
  }
}

}  // namespace
