// The timeline: the Chrome Trace writer on hand-made data, and the
// collector's choice of what reaches it (window, complete frames, tracks,
// memory bound).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/thread_role.hpp"
#include "telemetry/chrome_trace.hpp"

namespace varek_core::telemetry {
namespace {

using nlohmann::json;

// Returns copies in document order, so the results can be indexed and searched on their own.
std::vector<json> events(const json& doc, const std::string& ph) {
  std::vector<json> out;
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == ph) out.push_back(e);
  return out;
}

// Base track numbers: thread n of a kind is expected on base + n, so worker 2 appears on kWorker +
// 2 in the collector test.
constexpr uint64_t kWorker = kTraceWorkerTid;
constexpr uint64_t kResolution = kTraceResolutionTid;
constexpr uint64_t kReceiver = kTraceReceiverTid;

// Frame 17 in slot 2 from 1 us to 9 us. On the worker: node 0 from 1 us, then
// node 1 with node 2 nested in it (run while node 1 waited), both starting at 2 us.
TraceData fixture() {
  TraceData d;
  d.pid = 42;
  // Indexed by a task's node number. The names hold a quote, a backslash, a tab and a control
  // character, which JSON forbids unescaped inside a string, so copying them out raw would break
  // the parse.
  d.node_names = {"plain", "say \"hi\" \\ now", "tab\there\x01"};
  d.tracks = {{kWorker, "worker 0 (core 1)"}, {kResolution, "resolution 0"}, {kReceiver, "receiver 0"}};
  d.frames = {{17, 2, kResolution, kResolution, 1000, 9000}};
  // Listed against their start order, with the nested 2000-2500 task ahead of the 2000-8000 task
  // that encloses it, so input order alone cannot give the expected timeline.
  d.tasks = {{kWorker, 2, 3, 17, 2, 2000, 2500}, {kWorker, 1, 4, 17, 2, 2000, 8000}, {kWorker, 0, 0, 17, 2, 1000, 1500}};
  d.steps = {{kResolution, "Batch Resolution", 8501, 8702}};
  // 999 ns is one nanosecond before the frame opens at 1000, which puts the packet first on the
  // timeline.
  d.packets = {{kReceiver, 999, 17, 5, 1}};
  return d;
}

TEST(ChromeTraceWriter, EscapedNamesAndTheEventShapes) {
  const std::string text = chrome_trace_json(fixture());
  const json doc = json::parse(text);  // throws on anything that is not JSON
  EXPECT_EQ(doc["displayTimeUnit"], "ns");

  std::set<std::string> names;
  // Steps are written as "X" events too, so the category is needed to keep "Batch Resolution" out
  // of the set of task names.
  for (const json& x : events(doc, "X"))
    if (x["cat"] == "task") names.insert(x["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"plain", "say \"hi\" \\ now", "tab\there\x01"}));

  const std::vector<json> xs = events(doc, "X");
  // Node 1 runs from 2000 to 8000 ns: its start becomes ts 2.0 and the difference of 6000 ns
  // becomes dur 6.0, both in microseconds.
  auto task = std::find_if(xs.begin(), xs.end(), [](const json& x) { return x["name"] == "say \"hi\" \\ now"; });
  ASSERT_NE(task, xs.end());
  EXPECT_EQ((*task)["pid"], 42);
  EXPECT_EQ((*task)["tid"], kWorker);
  EXPECT_DOUBLE_EQ((*task)["ts"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ((*task)["dur"].get<double>(), 6.0);
  EXPECT_EQ((*task)["args"], json::parse(R"({"instance":4,"frame":17,"slot":2})"));
  // Nanosecond digits survive: 8501 ns is 8.501 us.
  EXPECT_NE(text.find(R"("name":"Batch Resolution","ts":8.501,"dur":0.201)"), std::string::npos) << text;

  // The frame span keeps the shape other tools read.
  const std::vector<json> b = events(doc, "b"), e = events(doc, "e");
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(e.size(), 1u);
  // A trace viewer pairs the two ends of an async span by category and id, so both events must
  // carry the same values; the frame number serves as the id.
  for (const json& f : {b[0], e[0]}) {
    EXPECT_EQ(f["cat"], "frame");
    EXPECT_EQ(f["name"], "frame");
    EXPECT_EQ(f["id"], 17);
    EXPECT_EQ(f["args"]["slot"], 2);
  }
  EXPECT_DOUBLE_EQ(b[0]["ts"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(e[0]["ts"].get<double>(), 9.0);

  const std::vector<json> i = events(doc, "i");
  ASSERT_EQ(i.size(), 1u);
  // Scope "t" confines the instant mark to the track of its thread.
  EXPECT_EQ(i[0]["s"], "t");
  EXPECT_EQ(i[0]["tid"], kReceiver);
  EXPECT_EQ(i[0]["args"], json::parse(R"({"frame":17,"index":5,"socket":1})"));

  std::set<std::pair<uint64_t, std::string>> tracks;
  for (const json& m : events(doc, "M"))
    if (m["name"] == "thread_name") tracks.emplace(m["tid"].get<uint64_t>(), m["args"]["name"].get<std::string>());
  EXPECT_EQ(tracks.size(), 3u);
  EXPECT_TRUE(tracks.count({kWorker, "worker 0 (core 1)"}));

  // Time order; at equal times the frame opens first and the enclosing task
  // comes before the one nested in it.
  std::vector<std::string> order;
  // Metadata events carry no moment on the timeline, so their position is left out of the
  // comparison.
  for (const json& ev : doc["traceEvents"])
    if (ev["ph"] != "M") order.push_back(ev["ph"].get<std::string>() + ":" + ev["name"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"i:packet", "b:frame", "X:plain", "X:say \"hi\" \\ now",
                                             "X:tab\there\x01", "X:Batch Resolution", "e:frame"}));
}

TEST(ChromeTraceWriter, FileOutputAndAFileThatCannotBeWritten) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "varek_trace_" + std::to_string(::getpid()) + ".json";
  ASSERT_TRUE(write_chrome_trace_file(path, fixture()).ok());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), chrome_trace_json(fixture()));
  std::remove(path.c_str());

  // The parent directory does not exist, so the file cannot be created; the error has to quote the
  // path so that a user can tell which output failed.
  const std::string bad = "/nonexistent-varek-dir/trace.json";
  auto r = write_chrome_trace_file(bad, fixture());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("'" + bad + "'"), std::string::npos) << r.error();
}

// Runs `fn` on a thread playing `role`.
template <class Fn>
void as_thread(ThreadRole role, Fn fn) {
  // The role is set inside the new thread, before `fn` runs. Joining at once keeps the captured
  // references valid and makes successive calls run one after another.
  std::thread([&] {
    THIS_THREAD = role;
    fn();
  }).join();
}

TEST(ChromeTraceCollector, WindowCompleteFramesTracksAndPackets) {
  // Both clock sources must satisfy the same expectations, so the whole scenario is repeated with
  // a fresh collector.
  for (const bool rdtsc : {false, true}) {
    SCOPED_TRACE(rdtsc ? "time-stamp counter" : "monotonic clock");
    TraceConfig c;
    c.first_frame = 10;
    c.frame_count = 3;  // frames 10, 11, 12
    c.epoch = std::chrono::steady_clock::now();
    c.use_rdtsc = rdtsc;
    c.frame_slots = 4;
    c.resolution_threads = 2;
    c.receiver_threads = 2;
    c.worker_cores = {5, 6, 7};
    c.receiver_core_start = 6;
    TraceCollector tc(c);
    EXPECT_FALSE(tc.wants(9));
    EXPECT_TRUE(tc.wants(12));
    EXPECT_FALSE(tc.wants(13));

    tc.step("Slot Check", tc.now());  // before the window opens: not kept
    // The last number, frame_slots + 1, is what marks this thread as resolution thread 1; its
    // events are expected on kResolution + 1.
    const ThreadRole resolution1{ThreadKind::Resolution, kNotAWorker, 3, c.frame_slots + 1};
    const ThreadRole worker2{ThreadKind::Worker, 2, 7, kNotAWorker};
    // A task that starts just before its frame's opening is read widens the frame.
    const TimeValue early = tc.now();
    as_thread(resolution1, [&] {
      tc.frame_begin(10, 0);
      tc.frame_begin(12, 1);  // never completes (the run stopped)
      tc.step("Batch Resolution", tc.now());
    });
    as_thread(worker2, [&] {
      // `early` was read before frame 10 was opened, so this task starts ahead of its frame. No
      // end time is passed: the call itself marks the end.
      tc.task(5, 0, 0, 10, early);
      tc.task(5, 1, 1, 12, tc.now());
    });
    // Called from the test's own thread but expected on the track of receiver 1, so the track has
    // to come from the arguments and not from THIS_THREAD.
    tc.packet(7, 3, 10, 9, std::chrono::steady_clock::now());
    // Frame 11 is closed before frame 10, yet the collected list must still start with frame 10.
    tc.frame_begin(11, 2);
    tc.task(6, 0, 2, 11, tc.now());
    tc.frame_end(11, 2);
    as_thread(resolution1, [&] { tc.frame_end(10, 0); });
    // Read after the last event, so it is an upper limit for the collected times, which count from
    // the epoch.
    const uint64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - c.epoch).count();

    const TraceData d = tc.collect();
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0].frame, 10u);
    EXPECT_EQ(d.frames[1].frame, 11u);
    EXPECT_EQ(d.frames[0].begin_tid, kResolution + 1);
    ASSERT_EQ(d.tasks.size(), 2u) << "the task of the incomplete frame 12 is left out";
    for (const TraceTask& t : d.tasks) {
      // Frames 10 and 11 sit at indexes 0 and 1, so the subtraction finds the task's frame. The
      // size checks above stop the test before a task of frame 12 could index past the end.
      const TraceFrame& f = d.frames[t.frame - 10];
      EXPECT_LE(t.start_ns, t.end_ns);
      EXPECT_LE(f.begin_ns, t.start_ns);
      EXPECT_LE(t.end_ns, f.end_ns);
      EXPECT_LE(f.end_ns, elapsed + 1'000'000);  // within the run (the counter is mapped onto the clock)
    }
    const auto w = std::find_if(d.tasks.begin(), d.tasks.end(), [](const TraceTask& t) { return t.frame == 10; });
    ASSERT_NE(w, d.tasks.end());
    EXPECT_EQ(w->tid, kWorker + 2);
    EXPECT_EQ(w->node, 5u);
    ASSERT_EQ(d.steps.size(), 1u);
    EXPECT_EQ(d.steps[0].name, "Batch Resolution");
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].tid, kReceiver + 1);
    EXPECT_EQ(d.packets[0].index, 9u);
    // Packets are stamped with steady_clock in both modes, so this limit needs no slack for
    // mapping a counter onto the clock.
    EXPECT_LE(d.packets[0].ts_ns, elapsed);
    EXPECT_GT(d.packets[0].ts_ns, 0u);

    std::set<std::pair<uint64_t, std::string>> tracks;
    for (const TraceTrack& t : d.tracks) tracks.emplace(t.tid, t.name);
    // Idle threads have named tracks too.
    EXPECT_EQ(tracks, (std::set<std::pair<uint64_t, std::string>>{{kTraceMainTid, "main"},
                                                                  {kResolution, "resolution 0"},
                                                                  {kResolution + 1, "resolution 1"},
                                                                  {kReceiver, "receiver 0"},
                                                                  {kReceiver + 1, "receiver 1"},
                                                                  {kWorker, "worker 0 (core 5)"},
                                                                  {kWorker + 1, "worker 1 (core 6)"},
                                                                  {kWorker + 2, "worker 2 (core 7)"}}));
  }
}

TEST(ChromeTraceCollector, StepsStopWithTheWindowAndMemoryIsBounded) {
  TraceConfig c;
  c.frame_count = 1;
  c.epoch = std::chrono::steady_clock::now();
  c.max_events = 1000;  // one chunk of 1024 events
  TraceCollector tc(c);
  tc.frame_begin(0, 0);
  tc.step("Slot Check", tc.now());
  tc.frame_end(0, 0);
  tc.step("Slot Check", tc.now());  // the window is over
  // These tasks arrive after frame 0 has ended but still belong to it, so they are kept while room
  // remains and push the end of the frame's span outwards.
  for (int i = 0; i < 2000; ++i) tc.task(0, static_cast<uint64_t>(i), 0, 0, tc.now());
  const TraceData d = tc.collect();
  EXPECT_EQ(d.steps.size(), 1u);
  // Frame begin, the kept step and frame end take 3 of the 1024 places, leaving 1021 for tasks.
  EXPECT_EQ(d.tasks.size(), 1024u - 3u);
  // 2000 - 1021 = 979 tasks found no room. The step refused after the window closed is not counted
  // as dropped.
  EXPECT_EQ(tc.dropped(), 2000u - d.tasks.size());
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_GE(d.frames[0].end_ns, d.tasks.back().end_ns) << "the span covers its tasks";
}

}  // namespace
}  // namespace varek_core::telemetry
