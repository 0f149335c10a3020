// State snapshots of a hand-built runtime state, and the SIGUSR1 watcher step.

#include <unistd.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "runtime/compile/graph_compiled.hpp"
#include "runtime/dump.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/varek_rt.hpp"

namespace {

using namespace varek_core;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged, so a snapshot can be compared exactly. A file that can't
// be opened yields an empty string instead of an error, and the mismatch then shows in the
// caller's comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Three slots: slot 0 runs frame 7, slot 1 never held a frame, slot 2 runs
// frame 8 but is missing from the (shorter) state table.
std::shared_ptr<SharedData> mid_run_state() {
  auto plan = std::make_shared<GraphCompiled>();
  plan->graph.nodes.resize(2);
  GraphCache cache;
  cache.plan = plan;
  cache.total_tasks_per_frame = 5;
  cache.total_cond_tasks_per_frame = 1;
  auto sd = std::make_shared<SharedData>(std::move(cache));
  sd->config.slots = 3;
  sd->config.max_frames = 10;
  sd->config.system_threads = 1;
  sd->config.workers = 2;

  SlotData& d = sd->slot_data;
  d.num_slots = 3;
  d.slots = std::make_unique<SlotAtomics[]>(3);
  // Three slots but only two table rows: slot 1 has a row left at its initial state and dumps as
  // "inactive", while slot 2 has none and dumps `"state": null` beside its real counters.
  d.table.init(2);
  {
    // The inner block ends the write handle's life before the remaining fields are filled in and
    // before anything dumps the state.
    SlotTable::Write table = d.table.write();
    table.states()[0] = SlotState::Active;
    // Each pair is frame, then slot: frame 7 on slot 0, frame 8 on slot 2.
    table.frames() = {{7, 0}, {8, 2}};
  }
  // 5 is binary 101, so bits 0 and 2 mark the two slots that hold frames; the dump prints it in
  // hex as "0x5".
  d.active_mask = 5;
  d.last_assigned_slot = 2;
  SlotAtomics& s0 = d.at(0);
  // The dump renames several of these fields: `gen` becomes "generation", `slot_check`
  // "needs_check" and `slot_inflight` "processing_count". The numbers differ from each other, so
  // two swapped fields would show in the text.
  s0.slot_frames = 7;
  s0.gen = 3;
  s0.slot_check = true;
  s0.packet_complete = true;
  s0.packet_count = 5;
  s0.slot_pending_tasks = 4;
  s0.slot_pending_cond_tasks = 1;
  s0.slot_inflight = 2;
  d.at(2).slot_frames = 8;
  d.at(2).gen = 1;

  // Indexing alone creates the entry. Frame 12 goes in before 9, yet the expected list is 9, 12,
  // so the dump has to be in ascending order.
  sd->network.pending_frames[12];
  sd->network.pending_frames[9];
  sd->network.parked_packets = 3;
  sd->network.frames_received = 6;
  sd->telemetry.frames_completed = 6;
  sd->telemetry.jobs_recorded = 11;
  sd->shutdown = true;
  return sd;
}

TEST(StateDump, DocumentOfAMidRunState) {
  const char* expected = R"({
  "config": {
    "max_frames": 10,
    "slots": 3,
    "system_threads": 1,
    "workers": 2
  },
  "graph": {
    "nodes": 2,
    "total_cond_tasks_per_frame": 1,
    "total_tasks_per_frame": 5
  },
  "network": {
    "dropped_frames": 0,
    "frames_received": 6,
    "parked_frames": [
      9,
      12
    ],
    "parked_packets": 3,
    "receive_finished": false
  },
  "progress": {
    "frames_completed": 6,
    "jobs_recorded": 11,
    "shutdown": true
  },
  "scheduler": {
    "batch_queue_len": 0,
    "total_completed": 0,
    "total_spawned": 0
  },
  "slot_data": {
    "active_bitmap": "0x5",
    "last_assigned": 2,
    "running_frames": [
      [
        7,
        0
      ],
      [
        8,
        2
      ]
    ]
  },
  "slots": [
    {
      "frame_id": 7,
      "generation": 3,
      "needs_check": true,
      "packet_complete": true,
      "packet_count": 5,
      "pending_cond_tasks": 1,
      "pending_tasks": 4,
      "processing_count": 2,
      "slot": 0,
      "state": "active"
    },
    {
      "frame_id": null,
      "generation": 0,
      "needs_check": false,
      "packet_complete": false,
      "packet_count": 0,
      "pending_cond_tasks": 0,
      "pending_tasks": 0,
      "processing_count": 0,
      "slot": 1,
      "state": "inactive"
    },
    {
      "frame_id": 8,
      "generation": 1,
      "needs_check": false,
      "packet_complete": false,
      "packet_count": 0,
      "pending_cond_tasks": 0,
      "pending_tasks": 0,
      "processing_count": 0,
      "slot": 2,
      "state": null
    }
  ]
})";
  // The whole text is compared, so sorted keys, two-space indentation and the lack of a final
  // newline are all part of the expected format.
  EXPECT_EQ(StateDumper::dump(*mid_run_state()), expected);
}

TEST(StateDump, EmptyRuntimeState) {
  SharedData sd{GraphCache{}};  // no plan, queue, scheduler or network: zeros and empty lists
  // On a const json value, looking up an absent key is not permitted, so each key read below has
  // to exist even in an empty state.
  const nlohmann::json v = StateDumper::dump_value(sd);
  EXPECT_EQ(v["slot_data"]["active_bitmap"], "0x0");
  EXPECT_EQ(v["slots"], nlohmann::json::array());
  EXPECT_EQ(v["network"]["parked_frames"], nlohmann::json::array());
  EXPECT_EQ(v["network"]["receive_finished"], false);
  EXPECT_EQ(v["graph"]["nodes"], 0u);
}

TEST(StateDump, WatcherWritesOneNumberedSnapshotPerRequest) {
  // The process id keeps simultaneous test runs apart, and remove_all clears what an earlier
  // process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("varek_dump_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string base = (dir / "state.json").string();
  auto rt = std::make_shared<VarekRt>(mid_run_state());
  StateDumpWatcher watcher(rt, base);

  ::signal(SIGUSR1, on_sigusr1);
  // The flag is global to the process, so a request left over from elsewhere would make the first
  // poll return true.
  DUMP_REQUESTED = false;
  EXPECT_FALSE(watcher.poll_once());
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);  // both before the next pass: one snapshot
  testing::internal::CaptureStderr();
  // raise returns only after the handler has run, so the request is already visible here. This
  // poll consumes it, which is why the next one finds nothing.
  EXPECT_TRUE(watcher.poll_once());
  EXPECT_FALSE(watcher.poll_once());
  ::raise(SIGUSR1);
  EXPECT_TRUE(watcher.poll_once());
  const std::string err = testing::internal::GetCapturedStderr();
  // Numbers run 1, 2 although idle polls came before and between: only a poll that finds a request
  // takes a number.
  EXPECT_EQ(err, "[varek] state snapshot written to " + base + ".1\n[varek] state snapshot written to " + base + ".2\n");
  // Nothing changes the runtime state in between, so a fresh dump must equal the one on disk.
  EXPECT_EQ(read_file(base + ".1"), StateDumper::dump(*rt));
  EXPECT_TRUE(fs::exists(base + ".2"));
  EXPECT_FALSE(fs::exists(base));  // the final snapshot is the driver's, never numbered

  // A failed snapshot still uses up its number.
  StateDumpWatcher broken(rt, (dir / "missing" / "s.json").string());
  ::raise(SIGUSR1);
  testing::internal::CaptureStderr();
  // True means that a request was handled, not that a file was written; here the parent directory
  // does not exist.
  EXPECT_TRUE(broken.poll_once());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[varek] state snapshot failed: No such file or directory\n");
  // The count belongs to each watcher: this one stands at 1 although the other has already taken
  // two.
  EXPECT_EQ(broken.snapshots_taken(), 1u);
  fs::remove_all(dir);
}

TEST(StateDump, SpawnedWatcherAnswersSigusr1) {
  const fs::path dir = fs::temp_directory_path() / ("varek_dump_watch_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string base = (dir / "s.json").string();
  DUMP_REQUESTED = false;
  // This test installs no handler itself, so one must be in place once this call returns: the
  // default action of SIGUSR1 ends the process.
  spawn_state_dump_watcher(std::make_shared<VarekRt>(mid_run_state()), base);
  ::raise(SIGUSR1);
  // Liveness bound only: the watcher passes every 200 ms.
  for (int i = 0; i < 300 && !fs::exists(base + ".1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop stops as soon as the file appears and gives up after 300 × 50 ms = 15 s.
  EXPECT_TRUE(fs::exists(base + ".1"));
}

}  // namespace
