// Whole runs fed over 127.0.0.1 (receiver threads, admission, tasks, slot
// completion): every frame's packets reach the graph exactly once and
// intact whatever the network does to them, a frame waiting for a lost
// datagram holds only its own slot, and parked frames run in frame order.
// Built twice: as a plain test and under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include <sys/resource.h>

#include "admission_hooks.hpp"
#include "engine_harness.hpp"
#include "net_engine.hpp"
#include "probe_functions.hpp"

using namespace net_fixture;
using varek_test::UdpSender;
using varek_test::wait_until;

namespace {

// rec[i] logs the packet instance i of each frame received.
const char* kRecordNodes =
    R"([{"name": "rec", "factor": 4, "function": "hook_record",
         "args": [{"type": "$ref", "value": "$index"}, {"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]}])";

// oneTBB is not instrumented: under ThreadSanitizer every run uses the
// custom scheduler.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
uint8_t scheduler(uint8_t kind) { return kThreadSanitizer ? 2 : kind; }

// Runs `e` on a thread of its own until it ends.
class Background {
 public:
  explicit Background(NetEngine& e) : t_([this, &e] { ok_ = e.rt->run_impl(std::nullopt).ok(); }) {}
  ~Background() {
    if (t_.joinable()) t_.join();
  }
  bool join() {
    t_.join();
    return ok_;
  }

 private:
  bool ok_ = false;
  std::thread t_;
};

// Per (frame, instance): how often the graph saw that packet, and whether
// every copy was the right one, intact.
struct Seen {
  std::map<std::pair<uint64_t, uint64_t>, int> count;
  std::vector<std::string> faults;
};
Seen seen_packets() {
  Seen s;
  for (const auto& r : net_test_hooks::received()) {
    if (r.index != r.instance)
      s.faults.push_back(fmt::format("frame {} instance {} got index {}", r.frame, r.instance, r.index));
    if (r.data != data_of(r.frame, static_cast<uint32_t>(r.index)))
      s.faults.push_back(fmt::format("frame {} index {} corrupted", r.frame, r.index));
    ++s.count[{r.frame, r.instance}];
  }
  return s;
}

}  // namespace

TEST(LoopbackFrames, EachPacketReachesTheGraphExactlyOnceIntactDespiteReorderDuplicatesAndLatePackets) {
  // The sender shuffles each frame's packets, repeats some at once and some
  // after later frames (by then their frame has finished), over two sockets.
  struct Case {
    const char* what;
    uint64_t slots;
    uint8_t scheduler_kind;
  };
  const Case cases[] = {{"one slot, pool", 1, 1}, {"four slots, pool", 4, 1}, {"four slots, custom", 4, 2}};
  constexpr uint64_t kFrames = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetSetup n;
    n.nodes = kRecordNodes;
    n.slots = c.slots;
    n.max_frames = kFrames;
    n.buffer_depth = 2 * 4 * kFrames;  // room for every packet: no frame may be dropped
    n.scheduler_kind = scheduler(c.scheduler_kind);
    net_test_hooks::clear();
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    Background run(e);
    UdpSender tx;
    std::mt19937 rng(7);
    std::vector<std::pair<uint64_t, uint32_t>> late;
    for (uint64_t f = 0; f < kFrames; ++f) {
      std::vector<uint32_t> order = {0, 1, 2, 3};
      std::shuffle(order.begin(), order.end(), rng);
      for (uint32_t i : order) {
        tx.send(static_cast<uint16_t>(e.port + i % 2), datagram(f, i));
        if (rng() % 5 == 0) tx.send(static_cast<uint16_t>(e.port + (i + 1) % 2), datagram(f, i));  // repeated
        if (rng() % 7 == 0) late.emplace_back(f, i);
      }
      // Late copies of frames a few behind: finished or still running.
      while (!late.empty() && late.front().first + 3 <= f) {
        tx.send(e.port, datagram(late.front().first, late.front().second));
        late.erase(late.begin());
      }
      if (f % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // socket buffers never fill
    }
    ASSERT_TRUE(run.join());
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), kFrames);
    EXPECT_EQ(e.sd->network.dropped_frames.load(), 0u);
    const Seen s = seen_packets();
    EXPECT_TRUE(s.faults.empty()) << s.faults.front();
    for (uint64_t f = 0; f < kFrames; ++f)
      for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ((s.count.count({f, i}) ? s.count.at({f, i}) : 0), 1) << f << "/" << i;
  }
}

TEST(LoopbackFrames, AFrameMissingADatagramHoldsOnlyItsOwnSlot) {
  // Frame 0 gets 2 of its 4 datagrams; frames 1-3 arrive whole. They must
  // complete at once, not when frame 0 times out (here: never, within the
  // test), and frame 0 still completes when its last datagrams come.
  NetSetup n;
  n.nodes = kRecordNodes;
  n.slots = 4;
  n.max_frames = 4;
  n.buffer_depth = 16;
  n.scheduler_kind = scheduler(1);
  net_test_hooks::clear();
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  e.net().incomplete_frame_timeout = std::chrono::hours(1);
  Background run(e);
  UdpSender tx;
  for (uint32_t i : {0u, 1u}) tx.send(e.port, datagram(0, i));
  // Frame 0 runs alone for a while before the others get their slots.
  ASSERT_TRUE(wait_until([&] { return e.slot(0).packet_count.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (uint64_t f = 1; f < 4; ++f)
    for (uint32_t i = 0; i < 4; ++i) tx.send(static_cast<uint16_t>(e.port + i % 2), datagram(f, i));
  const bool others_done = wait_until([&] { return e.sd->telemetry.frames_completed.load() == 3; });
  EXPECT_TRUE(others_done) << "frames completed: " << e.sd->telemetry.frames_completed.load();
  EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 3u);  // frame 0 is still waiting
  for (uint32_t i : {2u, 3u}) tx.send(e.port, datagram(0, i));
  ASSERT_TRUE(run.join());
  EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 4u);
  const Seen s = seen_packets();
  EXPECT_EQ(s.count.size(), 16u);
}

TEST(LoopbackFrames, ParkedFramesGetTheSlotInFrameOrder) {
  // One slot and many frames sent at once: all but the running frame park.
  // When the slot frees, the lowest parked frame must take it, not a frame
  // whose packets happen to be read next.
  NetSetup n;
  n.nodes = kRecordNodes;
  n.slots = 1;
  n.max_frames = 40;
  n.buffer_depth = 4 * 40;
  n.scheduler_kind = scheduler(1);
  net_test_hooks::clear();
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  UdpSender tx;
  for (uint64_t f = 0; f < n.max_frames; ++f)
    for (uint32_t i = 0; i < 4; ++i) tx.send(static_cast<uint16_t>(e.port + i % 2), datagram(f, i));
  Background run(e);
  ASSERT_TRUE(run.join());
  EXPECT_EQ(e.sd->telemetry.frames_completed.load(), n.max_frames);
  std::vector<uint64_t> order;
  for (const auto& r : net_test_hooks::received())
    if (order.empty() || order.back() != r.frame) order.push_back(r.frame);
  std::vector<uint64_t> expected(n.max_frames);
  for (uint64_t f = 0; f < n.max_frames; ++f) expected[f] = f;
  EXPECT_EQ(order, expected);
}

TEST(LoopbackFrames, NodesAfterThePacketsRunInTheOrderTheReleaseRulesGive) {
  // Probe nodes behind the received packets, run as a network frame program
  // by the admitting thread, and task by task (slot priority keeps that
  // path): every probe instance runs once per frame, after every instance the
  // release rules make it wait for, on values of its own frame.
  // A probe's first two arguments are its node id and instance; the graph's
  // node ids follow the packet node's.
  const auto probe = [](const char* name, int id, uint64_t factor, const std::string& arg) {
    return fmt::format(R"({{"name": "{}", "factor": {}, "function": "probe", "args": [{{"type": "u64", "value": "{}"}},
      {{"type": "$ref", "value": "$index"}}, {}]}})",
                       name, factor, id, arg);
  };
  const std::string nodes =
      R"([{"name": "rec", "factor": 4, "function": "hook_record",
           "args": [{"type": "$ref", "value": "$index"}, {"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},)" +
      probe("fan", 2, 1, R"({"type": "$barrier", "predecessor": {"name": "rec", "indexes": "0-3"}})") + "," +
      probe("sum", 3, 1, R"({"type": "$res", "predecessor": {"name": "fan", "indexes": "0"}})") + "," +
      probe("tail", 4, 2, R"({"type": "$res", "predecessor": {"name": "sum", "indexes": "0"}})") + "]";
  struct Case {
    const char* what;
    uint64_t slots;
    uint8_t scheduler_kind;
    bool slot_priority;
    bool program;  // the frames run as a network frame program
  };
  const Case cases[] = {{"one slot, pool", 1, 1, false, true},
                        {"four slots, custom", 4, 2, false, true},
                        {"four slots, pool, task by task", 4, 1, true, false}};
  constexpr uint64_t kFrames = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetSetup n;
    n.nodes = nodes;
    n.slots = c.slots;
    n.max_frames = kFrames;
    n.buffer_depth = 4 * kFrames;  // room for every packet: no frame may be dropped
    n.scheduler_kind = scheduler(c.scheduler_kind);
    n.slot_priority = c.slot_priority;
    net_test_hooks::clear();
    varek_probe::clear();
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    EXPECT_EQ(e.sd->cache.network_program.has_value(), c.program);
    const SharedData* shared = e.sd;
    varek_probe::set_frame_source(
        [shared](uint64_t slot) { return shared->slot_data.at(slot).slot_frames.load(std::memory_order_acquire); });
    Background run(e);
    UdpSender tx;
    for (uint64_t f = 0; f < kFrames; ++f) {
      for (uint32_t i = 0; i < 4; ++i) tx.send(static_cast<uint16_t>(e.port + i % 2), datagram(f, 3 - i));
      if (f % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // socket buffers never fill
    }
    ASSERT_TRUE(run.join());
    varek_probe::set_frame_source({});
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), kFrames);
    EXPECT_EQ(e.sd->network.dropped_frames.load(), 0u);
    auto spec = graph_gen::from_json_str(graph_json(n, e.port), 1);
    ASSERT_TRUE(spec.ok());
    for (const auto& [name, id] : {std::pair<const char*, uint16_t>{"fan", 2}, {"sum", 3}, {"tail", 4}})
      ASSERT_EQ(spec.value().graph.nodes.at(id).name, name);
    EXPECT_EQ(engine_test::check_calls(spec.value(), varek_probe::calls(), kFrames, 1), "");
  }
}

#if !defined(__SANITIZE_THREAD__)
TEST(LoopbackFrames, AnIdleRunUsesAlmostNoCpu) {
  // No datagram arrives for three seconds: receivers, resolution and workers
  // must sleep in the kernel, not poll. The bound is generous (a tenth of a
  // core for the whole process) so that a loaded machine does not fail it;
  // a thread that spins or yields in a loop takes a whole core.
  struct Case {
    const char* what;
    uint8_t scheduler_kind;
  };
  for (const Case& c : {Case{"pool", 1}, Case{"custom", 2}}) {
    SCOPED_TRACE(c.what);
    NetSetup n;
    n.nodes = kRecordNodes;
    n.max_runtime_s = 3;
    n.scheduler_kind = c.scheduler_kind;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    const auto cpu_s = [] {
      rusage u{};
      ::getrusage(RUSAGE_SELF, &u);
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    const double cpu0 = cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.rt->run_impl(std::nullopt).ok());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_s() - cpu0;
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 0u);
    EXPECT_LT(cpu, 0.1 * wall) << "CPU " << cpu << " s over " << wall << " s";
  }
}
#endif
