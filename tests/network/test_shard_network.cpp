// Three instances of the shipped program as the shards of one network job,
// each on its own loopback address, fed by the traffic generator: split the
// way a front-end would (frame f to host f mod 3) or every frame to every
// host. Each rank completes exactly its share; in the every-host stream the
// other ranks' frames are counted as "other shard", not dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uint64_t kRanks = 3;
constexpr uint64_t kFrames = 1200;
constexpr uint64_t kFramePackets = 2;

std::string graph_json(const std::string& address, int port) {
  std::ostringstream g;
  g << R"({"nodes": [
    {"name": "body", "factor": )" << kFramePackets << R"(, "function": "packet_body",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
    {"name": "sink", "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-)" << kFramePackets - 1 << R"("}}]}],
   "network_config": {"socket_type": "udp", "address": ")" << address << R"(", "start_port": )" << port
    << R"(, "num_sockets": 1, "packet_length": 64, "frame_packets": )" << kFramePackets
    << R"(, "buffer_depth": 1024, "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
    "index_function": {"function": "packet_index", "args": []}}})";
  return g.str();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShardNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varek_shardnet_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the ranks, sends the stream, and returns each rank's summary.
  std::vector<json> run_job(const std::vector<std::string>& sender_flags) {
    const int port = varek_test::free_port_pair(42000, 2000);
    EXPECT_GT(port, 0);
    std::vector<std::string> hosts;
    std::vector<std::unique_ptr<varek_test::Child>> ranks;
    varek_test::ProcessOptions o;
    o.cwd = dir_.string();
    o.timeout_s = 90;
    o.set_env = {"NO_COLOR=1"};
    o.unset_env = {"VAREK_LOG"};
    for (uint64_t k = 0; k < kRanks; ++k) {
      // 127.0.0.1 .. 127.0.0.3: loopback, one address per "host".
      hosts.push_back("127.0.0." + std::to_string(k + 1));
      const fs::path graph = dir_ / ("graph-" + std::to_string(k) + ".json");
      std::ofstream(graph) << graph_json(hosts.back(), port);
      ranks.push_back(std::make_unique<varek_test::Child>(
          VAREK_CORE_BIN,
          std::vector<std::string>{"--json", graph.string(), "--dylib", VAREK_BRIDGE_LIB, "--workers", "1",
                                   "--core-offset", "0", "--slots", "4", "--no-progress", "--max-runtime", "60",
                                   "--shard", std::to_string(k) + "/" + std::to_string(kRanks), "--max-frames",
                                   std::to_string(kFrames), "--summary-json", "sum-{rank}.json"},
          o));
    }
    for (auto& r : ranks) EXPECT_TRUE(r->wait_for_output("bound UDP sockets", 30)) << r->out_so_far() << r->err_so_far();
    std::string host_list;
    for (const auto& h : hosts) host_list += (host_list.empty() ? "" : ",") + h;
    std::vector<std::string> args{"--hosts", host_list, "--port", std::to_string(port), "--packet-size", "64",
                                  "--frame-packets", std::to_string(kFramePackets), "--frames",
                                  std::to_string(kFrames), "--rate", "3000", "--max-seconds", "30", "--quiet"};
    args.insert(args.end(), sender_flags.begin(), sender_flags.end());
    const varek_test::ProcessResult sent = varek_test::run_process(VAREK_TRAFFICGEN, args);
    EXPECT_EQ(sent.status, 0) << sent.err;
    std::vector<json> out;
    for (uint64_t k = 0; k < kRanks; ++k) {
      const varek_test::ProcessResult r = ranks[k]->wait();
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      logs_.push_back(r.out);
      const fs::path sum = dir_ / ("sum-" + std::to_string(k) + ".json");
      if (!fs::exists(sum)) {
        ADD_FAILURE() << "rank " << k << " wrote no summary\n" << r.out << r.err;
        continue;
      }
      out.push_back(json::parse(slurp(sum)));
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::string> logs_;  // each rank's standard output, in rank order
};

// The frames of rank k after its own last one (k' > k in the last round):
// the rank may stop reading before they arrive.
uint64_t frames_after_last_own(uint64_t k) {
  const uint64_t last_own = k + (kFrames - 1 - k) / kRanks * kRanks;
  return kFrames - 1 - last_own;
}

TEST_F(ShardNetwork, EachRankCompletesExactlyItsShare) {
  struct Case {
    const char* name;
    std::vector<std::string> sender_flags;
    bool every_host;
  };
  for (const Case& c : {Case{"split by frame", {}, false}, Case{"every frame to every host", {"--every-host"}, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<json> sums = run_job(c.sender_flags);
    ASSERT_EQ(sums.size(), kRanks);
    uint64_t total = 0;
    for (uint64_t k = 0; k < kRanks; ++k) {
      SCOPED_TRACE("rank " + std::to_string(k));
      const json& s = sums[k];
      const uint64_t share = (kFrames - k + kRanks - 1) / kRanks;
      EXPECT_EQ(s["rank"], k);
      EXPECT_EQ(s["frames"], share);
      EXPECT_EQ(s["incomplete"], 0);
      EXPECT_EQ(s["dropped_frames"], 0);
      EXPECT_EQ(s["dropped_packets"], 0);
      total += s["frames"].get<uint64_t>();
      const uint64_t other = s["other_shard_frames"];
      // The run summary line says the same.
      ASSERT_EQ(logs_.size(), kRanks);
      const std::string log = logs_[k];
      const size_t line = log.rfind("run summary frames=");
      ASSERT_NE(line, std::string::npos) << log;
      const std::string summary = log.substr(line, log.find('\n', line) - line);
      EXPECT_NE(summary.find("shard=" + std::to_string(k) + "/3"), std::string::npos) << summary;
      EXPECT_NE(summary.find("other_shard_frames=" + std::to_string(other) + " "), std::string::npos) << summary;
      if (!c.every_host) {
        EXPECT_EQ(other, 0u);
        continue;
      }
      // Every other rank's frame up to this rank's last one was seen; later
      // ones may arrive after it stopped reading.
      EXPECT_LE(other, kFrames - share);
      EXPECT_GE(other, kFrames - share - frames_after_last_own(k));
      const uint64_t packets = s["other_shard_packets"];
      EXPECT_LE(packets, other * kFramePackets);
      EXPECT_GE(packets, (other - std::min(other, frames_after_last_own(k))) * kFramePackets);
    }
    EXPECT_EQ(total, kFrames);
    for (uint64_t k = 0; k < kRanks; ++k) fs::remove(dir_ / ("sum-" + std::to_string(k) + ".json"));
    logs_.clear();
  }
}

}  // namespace
