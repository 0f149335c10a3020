// The engine's side threads under ThreadSanitizer: timing (the timing thread
// and its channel), scheduler records (the collector), a snapshot watcher
// taking a requested snapshot while frames run, post nodes, and for network
// graphs the receiver threads and packet admission, fed over 127.0.0.1 by a
// sender thread. After the run, the printout, records and report are written
// the way the driver does it. Custom scheduler only (oneTBB is not
// instrumented). The program runs in the plain build too; it is written for
// the sanitizer one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_harness.hpp"
#include "network/packet_header.hpp"
#include "network/udp_fixture.hpp"
#include "runtime/dump.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/scheduler.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPostNode = 100;  // the post node's id argument (probe convention)
constexpr uint64_t kPostFactor = 2;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "varek_tsan_io_" + std::to_string(::getpid()) + "_" + name;
}

// A post node reading its instance index and a result of `pred`.
std::string post_nodes(const std::string& pred) {
  return R"("post_nodes": [{"name": "post", "factor": )" + std::to_string(kPostFactor) +
         R"(, "function": "probe", "args": [{"type": "u64", "value": ")" + std::to_string(kPostNode) +
         R"("}, {"type": "$ref", "value": "$index"}, {"type": "$res", "predecessor": {"name": ")" + pred +
         R"(", "indexes": "0"}}]}])";
}

// Runs `json` with timing, records and a snapshot watcher. `feed` runs on its
// own thread from the moment the runtime is built; it gets a function that
// requests a snapshot (SIGUSR1) and returns once the watcher has written it.
// Afterwards the timing printout, the records and the report are written and
// checked for presence, and the snapshot taken during the run is checked.
class EngineIo : public testing::Test {
 protected:
  using Feed = std::function<void(const std::function<bool()>& snapshot)>;

  void run(const std::string& json, engine_test::RunOptions opt, const Feed& feed) {
    varek_probe::clear();
    varek_core::DUMP_REQUESTED.store(false);
    ASSERT_NE(::signal(SIGUSR1, varek_core::on_sigusr1), SIG_ERR);
    opt.kind = 2;
    opt.timing = true;
    opt.record = true;
    opt.context = json;
    opt.watchdog = 60s;

    std::shared_ptr<varek_core::VarekRt> held;
    std::atomic<bool> stop_watcher{false};
    std::atomic<uint64_t> snapshots{0};
    std::thread watcher, feeder;
    opt.on_built = [&](const std::shared_ptr<varek_core::VarekRt>& rt) {
      held = rt;
      watcher = std::thread([&, w = varek_core::StateDumpWatcher(rt, snapshot_path_)]() mutable {
        while (!stop_watcher.load()) {
          if (w.poll_once()) snapshots.fetch_add(1);
          std::this_thread::sleep_for(5ms);
        }
      });
      feeder = std::thread([&] {
        feed([&] {
          const uint64_t before = snapshots.load();
          ::kill(::getpid(), SIGUSR1);
          return varek_test::wait_until([&] { return snapshots.load() > before; }, 30s);
        });
      });
    };
    const engine_test::RunStats stats = engine_test::run_graph(engine_test::load(json, opt.workers), opt);
    if (feeder.joinable()) feeder.join();
    stop_watcher.store(true);
    if (watcher.joinable()) watcher.join();
    ASSERT_TRUE(stats.built) << stats.build_error;
    frames_ = stats.frames_completed;

    // The driver's reporting steps, on the runtime the run left behind.
    const auto& timing = held->shared().telemetry.timing;
    ASSERT_TRUE(timing);
    timing->print_stats("io", stats_path_, 0);
    held->shared().exec.scheduler->write_record(record_path_);
    held->write_json_report(report_path_, 0);
    held.reset();

    EXPECT_GE(snapshots.load(), 1u);
    const std::string snap = slurp(snapshot_path_ + ".1");
    ASSERT_TRUE(nlohmann::json::accept(snap)) << snap;
    EXPECT_TRUE(nlohmann::json::parse(snap).contains("slot_data")) << snap;
    EXPECT_NE(slurp(stats_path_).find("Total Frames Processed"), std::string::npos) << slurp(stats_path_);
    const std::string records = slurp(record_path_);
    EXPECT_GT(std::count(records.begin(), records.end(), '\n'), 1) << "no record rows after the header: " << records;
    EXPECT_NE(slurp(report_path_).find("\"critical_path\""), std::string::npos);
    uint64_t post_calls = 0;
    for (const auto& c : varek_probe::calls()) post_calls += c.node == kPostNode ? 1 : 0;
    EXPECT_EQ(post_calls, kPostFactor);
  }

  void TearDown() override {
    for (const auto& p : {snapshot_path_ + ".1", snapshot_path_ + ".2", stats_path_, record_path_, report_path_})
      std::remove(p.c_str());
  }

  const std::string snapshot_path_ = temp_path("state.json");
  const std::string stats_path_ = temp_path("stats.txt");
  const std::string record_path_ = temp_path("sched.csv");
  const std::string report_path_ = temp_path("report.json");
  uint64_t frames_ = 0;
};

TEST_F(EngineIo, GeneratedFrames) {
  const std::string json = R"({"nodes": [
    {"name": "a", "factor": 2, "function": "probe", "args": [{"type": "u64", "value": "0"}, {"type": "$ref", "value": "$index"}]},
    {"name": "b", "factor": 2, "function": "probe", "args": [{"type": "u64", "value": "1"}, {"type": "$ref", "value": "$index"},
      {"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}], )" +
                           post_nodes("b") + "}";
  engine_test::RunOptions opt;
  opt.workers = 2;
  opt.slots = 2;
  opt.frames = uint64_t{1} << 40;
  opt.poll_interval = 10ms;
  std::atomic<bool> fed{false};
  bool snapshot_taken = false;
  // Frames keep running until the snapshot request was served during the run.
  opt.stop = [&](const varek_core::RunProgress& p) { return fed.load() && p.frames_completed >= 100; };
  run(json, opt, [&](const std::function<bool()>& snapshot) {
    snapshot_taken = snapshot();
    fed.store(true);
  });
  EXPECT_TRUE(snapshot_taken);
  EXPECT_GE(frames_, 100u);
}

TEST_F(EngineIo, NetworkFrames) {
  constexpr unsigned kSockets = 2, kPackets = 4, kLength = 64;
  constexpr uint64_t kFrames = 40;
  const uint16_t port = varek_test::free_port_range(kSockets);
  ASSERT_NE(port, 0);
  std::ostringstream g;
  g << R"({"nodes": [
    {"name": "body", "factor": )" << kPackets << R"(, "function": "packet_body",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
    {"name": "sink", "function": "probe", "args": [{"type": "u64", "value": "1"}, {"type": "$ref", "value": "$index"},
     {"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-)" << kPackets - 1 << R"("}}]}],
   "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": )" << port
    << R"(, "num_sockets": )" << kSockets << R"(, "packet_length": )" << kLength
    << R"(, "frame_packets": )" << kPackets << R"(, "buffer_depth": 64,
     "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
     "index_function": {"function": "packet_index", "args": []}}, )"
    << post_nodes("sink") << "}";
  engine_test::RunOptions opt;
  opt.workers = 2;
  opt.slots = 4;
  opt.frames = kFrames;
  opt.receiver_threads = kSockets;
  opt.max_runtime = 60;  // the polling regime, which runs post nodes
  opt.poll_interval = 10ms;
  bool snapshot_taken = false;
  run(g.str(), opt, [&](const std::function<bool()>& snapshot) {
    varek_test::UdpSender tx;
    auto send_frames = [&](uint64_t from, uint64_t to) {
      for (uint64_t f = from; f < to; ++f)
        for (uint32_t i = 0; i < kPackets; ++i) {
          std::vector<uint8_t> b(kLength, 0x5A);
          varek_core::write_packet_header(b, {f, i});
          tx.send(static_cast<uint16_t>(port + i % kSockets), b);
        }
    };
    // The run cannot end before the second half is sent.
    send_frames(0, kFrames / 2);
    snapshot_taken = snapshot();
    send_frames(kFrames / 2, kFrames);
  });
  EXPECT_TRUE(snapshot_taken);
  EXPECT_EQ(frames_, kFrames);
}

}  // namespace
