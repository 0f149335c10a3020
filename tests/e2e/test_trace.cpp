// --trace through the program: the timeline of a run must be a well-formed
// Chrome Trace whose tasks, frames and tracks agree with the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.hpp"
#include "network/packet_header.hpp"
#include "network/udp_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varek_test::ProcessOptions;
using varek_test::ProcessResult;

// A file that cannot be opened gives an empty string rather than an error here; json::parse then
// throws on it, so a missing trace still fails the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trace times are microseconds with three decimals: exact in nanoseconds.
int64_t ns(const json& us) { return std::llround(us.get<double>() * 1000.0); }

// Describes the run a trace is checked against. The frames form the half-open range from
// first_frame to first_frame + frames, so {5, 20, n} stands for frames 5 to 24 with n tasks in
// each.
struct Expect {
  uint64_t first_frame = 0;
  uint64_t frames = 0;
  uint64_t tasks_per_frame = 0;
};

// The structure every trace must have. Returns the thread names by tid.
std::map<uint64_t, std::string> check_structure(const json& doc, const Expect& want) {
  std::map<uint64_t, std::string> names;
  // Complete events as (start, end) in nanoseconds, gathered per tid because nesting is only
  // required within one track.
  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> by_track;
  std::map<uint64_t, std::pair<int64_t, int64_t>> spans;  // frame -> (begin, end)
  // Counted apart from spans, since a second begin or end would just overwrite the time there and
  // go unnoticed.
  std::map<uint64_t, int> begins, ends;
  std::set<std::tuple<uint64_t, std::string, uint64_t>> instances;  // (frame, node, instance)
  std::vector<json> tasks;
  std::set<uint64_t> used_tids;
  for (const json& e : doc.at("traceEvents")) {
    const std::string ph = e.at("ph");
    // Metadata is handled before used_tids is filled, so a track that is named but has no events
    // is not counted as used. Names may come after the events that need them, as they are compared
    // only at the end.
    if (ph == "M") {
      if (e["name"] == "thread_name") names[e["tid"]] = e["args"]["name"];
      continue;
    }
    used_tids.insert(e.at("tid").get<uint64_t>());
    if (ph == "X") {
      // Whole nanoseconds keep touching events exact: ts 1.5 and dur 0.25 give 1500 and 1750, with
      // no rounding error to look like an overlap.
      const int64_t start = ns(e.at("ts")), end = start + ns(e.at("dur"));
      by_track[e["tid"]].emplace_back(start, end);
      if (e["cat"] == "task") {
        tasks.push_back(e);
        // emplace reports false in second when the same frame, node and instance was already
        // stored, which makes a repeated task fail here.
        EXPECT_TRUE(instances.emplace(e["args"]["frame"], e["name"], e["args"]["instance"]).second)
            << "task run twice: " << e.dump();
      }
    } else if (ph == "b" || ph == "e") {
      EXPECT_EQ(e["cat"], "frame");
      EXPECT_EQ(e["name"], "frame");
      EXPECT_TRUE(e["args"].contains("slot")) << e.dump();
      const uint64_t f = e.at("id");
      (ph == "b" ? begins : ends)[f]++;
      (ph == "b" ? spans[f].first : spans[f].second) = ns(e["ts"]);
    }
  }
  // Per track, events nest or are disjoint: a track is one thread.
  for (auto& [tid, ivs] : by_track) {
    // With equal starts the longer event goes first, so the outer one is open before the inner.
    // Were (0, 4) placed before (0, 10), valid nesting would be reported as an overlap.
    std::sort(ivs.begin(), ivs.end(), [](auto a, auto b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
    std::vector<int64_t> open;  // ends of the enclosing events
    // A sweep with a stack of open ends. For (0, 10), (2, 5), (5, 8), the end 5 is popped when the
    // third event starts, because touching is allowed, and 8 is then held against 10.
    for (const auto& [s, e] : ivs) {
      while (!open.empty() && open.back() <= s) open.pop_back();
      if (!open.empty()) {
        EXPECT_LE(e, open.back()) << "events overlap on track " << tid << " at " << s;
        // Leaves this track after its first overlap, since the stack no longer describes proper
        // nesting; the other tracks are still checked.
        if (e > open.back()) break;
      }
      open.push_back(e);
    }
  }
  std::set<uint64_t> frames;
  for (const auto& [f, n] : begins) frames.insert(f);
  std::set<uint64_t> expected_frames;
  for (uint64_t f = want.first_frame; f < want.first_frame + want.frames; ++f) expected_frames.insert(f);
  EXPECT_EQ(frames, expected_frames);
  for (uint64_t f : expected_frames) {
    // operator[] gives 0 for a frame that was never seen, so a missing begin or end fails the
    // count instead of throwing.
    EXPECT_EQ(begins[f], 1) << f;
    EXPECT_EQ(ends[f], 1) << f;
    EXPECT_LE(spans[f].first, spans[f].second) << f;
  }
  // Together with the uniqueness check above, the total rules out a lost task being hidden by a
  // repeated one.
  EXPECT_EQ(tasks.size(), want.frames * want.tasks_per_frame);
  for (const json& t : tasks) {
    // find is used so that looking up a frame does not create an empty span for it.
    const auto span = spans.find(t["args"]["frame"].get<uint64_t>());
    if (span == spans.end()) {
      ADD_FAILURE() << "task of a frame without a span: " << t.dump();
      continue;
    }
    const int64_t start = ns(t["ts"]);
    // Both bounds are inclusive: a task may start at the very begin of its frame and finish at its
    // very end.
    EXPECT_LE(span->second.first, start) << t.dump();
    EXPECT_LE(start + ns(t["dur"]), span->second.second) << t.dump();
  }
  for (uint64_t tid : used_tids) EXPECT_TRUE(names.count(tid)) << "track " << tid << " has no name";
  return names;
}

// Gives each test its own temporary folder, which is also the child's working directory, so
// relative output names such as trace.json land there and are removed afterwards.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder honours TMPDIR, as mkdtemp's callers should.
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and dir_
    // can be set only after the call.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varek_trace_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program to its end with the common arguments first. VAREK_LOG is unset and NO_COLOR
  // set so that the caller's environment does not change the log text the tests search.
  ProcessResult run(const std::string& graph, std::vector<std::string> args) {
    std::vector<std::string> full{"--json", graph, "--dylib", VAREK_BRIDGE};
    full.insert(full.end(), args.begin(), args.end());
    ProcessOptions o;
    o.cwd = dir_.string();
    o.set_env = {"NO_COLOR=1"};
    o.unset_env = {"VAREK_LOG"};
    return varek_test::run_process(VAREK_CORE_BIN, full, o);
  }

  fs::path dir_;
};

const std::string kMimo = std::string(VAREK_EXAMPLES_DIR) + "/mimo.json";

// Adds up the factors in the graph file itself, so the expected count follows an edit of the
// example. Each node there has to state its factor, as no default is applied here.
uint64_t mimo_tasks_per_frame() {
  const json graph = json::parse(slurp(kMimo));
  uint64_t n = 0;
  for (const json& node : graph["nodes"]) n += node["factor"].get<uint64_t>();
  return n;
}

TEST_F(Trace, ThousandFrameMimoRunHasTheTimelineStructure) {
  // Both passes share one folder, which is why the trace is deleted at the end of each: the second
  // must not read the first one's file.
  for (const std::vector<std::string>& kind : {std::vector<std::string>{}, {"--custom"}}) {
    SCOPED_TRACE(testing::PrintToString(kind));
    std::vector<std::string> args{"--slots", "8", "--max-frames", "1000", "--trace", "trace.json",
                                  "--report", "report.json"};
    args.insert(args.end(), kind.begin(), kind.end());
    ProcessResult r = run(kMimo, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(slurp(dir_ / "trace.json"));
    EXPECT_EQ(doc["displayTimeUnit"], "ns");
    const auto names = check_structure(doc, {0, 1000, mimo_tasks_per_frame()});
    bool worker = false, resolution = false;
    for (const auto& [tid, name] : names) {
      // rfind with position 0 is a prefix test; the core number after it depends on the machine.
      worker |= name.rfind("worker 0 (core ", 0) == 0;
      resolution |= name == "resolution 0";
    }
    EXPECT_TRUE(worker && resolution) << testing::PrintToString(names);
    // The trace runs the timing collector but writes none of its outputs;
    // the report stays tied to --timing.
    std::vector<std::string> files;
    // report.json was asked for without --timing, so the trace has to be the only file. Directory
    // order is unspecified, which does not matter for a single expected entry.
    for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"trace.json"});
    EXPECT_EQ(r.out.find("Total Frames Processed"), std::string::npos);
    fs::remove(dir_ / "trace.json");
  }
}

TEST_F(Trace, WindowIsTheFramesAfterTheExcludedOnes) {
  // Of 40 frames the first 5 are excluded and the next 20 traced, so the file must hold frames 5
  // to 24 and nothing of the last 15.
  ProcessResult r = run(kMimo, {"--custom", "--slots", "4", "--max-frames", "40", "--exclude-frames", "5",
                                "--trace-frames", "20", "--trace", "trace.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  check_structure(json::parse(slurp(dir_ / "trace.json")), {5, 20, mimo_tasks_per_frame()});
}

TEST_F(Trace, UnwritableFileIsLoggedAndTheOtherOutputsStillAppear) {
  // The parent folders do not exist, so the trace cannot be created, yet the exit status must stay
  // 0 and the timing file must be written.
  ProcessResult r = run(kMimo, {"--max-frames", "3", "--trace", "no/such/dir/trace.json", "--timing", "t.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("failed to write trace file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no/such/dir/trace.json"), std::string::npos) << r.out;
  EXPECT_NE(slurp(dir_ / "t.txt").find("Total Frames Processed: 3"), std::string::npos);
}

TEST_F(Trace, NetworkRunShowsPacketArrivalsOnTheReceiverTrack) {
  const uint16_t port = varek_test::free_port_range(1);
  ASSERT_NE(port, 0);
  // These must agree with the packet_length and frame_packets written into the configuration
  // below.
  constexpr uint64_t kFrames = 6, kPackets = 4, kLength = 64;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(dir_ / "net.json") << R"({"nodes": [
    {"name": "body", "factor": 4, "function": "packet_body",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
    {"name": "sink", "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-3"}}]}],
   "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": )"
                                   << port << R"(, "num_sockets": 1, "packet_length": 64, "frame_packets": 4,
     "buffer_depth": 16, "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
     "index_function": {"function": "packet_index", "args": []}}})";
  ProcessOptions o;
  o.cwd = dir_.string();
  o.set_env = {"NO_COLOR=1"};
  o.timeout_s = 60;
  varek_test::Child child(VAREK_CORE_BIN,
                          {"--json", (dir_ / "net.json").string(), "--dylib", VAREK_BRIDGE, "--slots", "2",
                           "--max-frames", std::to_string(kFrames), "--trace", "trace.json"},
                          o);
  // Datagrams sent before the sockets are bound would be lost, and UDP does not resend them.
  ASSERT_TRUE(child.wait_for_output("bound UDP sockets", 30)) << child.out_so_far();
  varek_test::UdpSender tx;
  for (uint64_t f = 0; f < kFrames; ++f) {
    for (uint32_t i = 0; i < kPackets; ++i) {
      std::vector<uint8_t> b(kLength, 0x5A);
      varek_core::write_packet_header(b, {f, i});
      tx.send(port, b);
    }
  }
  ProcessResult r = child.wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const json doc = json::parse(slurp(dir_ / "trace.json"));
  // Each frame has the four instances of body plus the one of sink, hence kPackets + 1.
  const auto names = check_structure(doc, {0, kFrames, kPackets + 1});
  std::set<std::pair<uint64_t, uint64_t>> packets;  // (frame, index)
  for (const json& e : doc["traceEvents"]) {
    if (e["ph"] != "i") continue;
    EXPECT_EQ(e["s"], "t");
    EXPECT_EQ(names.at(e["tid"].get<uint64_t>()), "receiver 0");
    packets.emplace(e["args"]["frame"], e["args"]["index"]);
  }
  // The set drops repeats, so 24 means that 6 × 4 different frame and index pairs arrived.
  EXPECT_EQ(packets.size(), kFrames * kPackets);
}

}  // namespace
