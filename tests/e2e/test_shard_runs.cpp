// The shipped program as one shard of a job: the frames a rank runs (read
// from its timeline), the --summary-json file, the {rank} placeholder, the
// refusals of an unusable --shard, and three ranks started by mpirun.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using varek_test::ProcessOptions;
using varek_test::ProcessResult;

// Two nodes, one task each per frame: the runs stay short at 30000 frames.
constexpr const char* kPairGraph = R"({"nodes": [
  {"name": "a", "function": "noop", "args": []},
  {"name": "b", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}]})";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The frame numbers the timeline shows as completed spans.
std::set<uint64_t> traced_frames(const fs::path& trace) {
  std::set<uint64_t> frames;
  const json doc = json::parse(slurp(trace));
  for (const json& e : doc["traceEvents"])
    if (e.value("ph", "") == "e" && e.value("cat", "") == "frame") frames.insert(e["id"].get<uint64_t>());
  return frames;
}

// mpirun on PATH, or empty.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path p = fs::path(d) / name;
    if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

class ShardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varek_shard_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "pair.json") << kPairGraph;
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOptions options(std::vector<std::string> env = {}) const {
    ProcessOptions o;
    o.cwd = dir_.string();
    o.set_env = {"NO_COLOR=1"};
    o.set_env.insert(o.set_env.end(), env.begin(), env.end());
    o.unset_env = {"VAREK_LOG", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "SLURM_PROCID", "SLURM_NTASKS",
                   "PMI_RANK", "PMI_SIZE"};
    return o;
  }
  std::vector<std::string> program_args(std::vector<std::string> extra) const {
    std::vector<std::string> a{"--json", (dir_ / "pair.json").string(), "--dylib", VAREK_BRIDGE, "--no-progress", "--core-offset", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ProcessResult run(std::vector<std::string> extra, std::vector<std::string> env = {}) const {
    return varek_test::run_process(VAREK_CORE_BIN, program_args(std::move(extra)), options(std::move(env)));
  }

  fs::path dir_;
};

// Rank 1 of 3 over 10 frames runs frames 1, 4 and 7 under their job numbers,
// and its outputs carry its rank in their names.
TEST_F(ShardRun, RankRunsItsFramesUnderTheJobsNumbers) {
  ProcessResult r = run({"--shard", "1/3", "--max-frames", "10", "--slots", "2", "--trace", "trace-{rank}.json",
                         "--trace-frames", "10", "--summary-json", "sum-{rank}.json", "--timing", "t-{rank}.txt"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(traced_frames(dir_ / "trace-1.json"), (std::set<uint64_t>{1, 4, 7}));
  EXPECT_TRUE(fs::exists(dir_ / "t-1.txt"));
  const json s = json::parse(slurp(dir_ / "sum-1.json"));
  EXPECT_EQ(s["rank"], 1);
  EXPECT_EQ(s["size"], 3);
  EXPECT_EQ(s["frames"], 3);
  EXPECT_EQ(s["share"], 3);
  EXPECT_EQ(s["job_frames"], 10);
  EXPECT_EQ(s["shard_source"], "--shard");
  EXPECT_NE(r.out.find("shard=1/3"), std::string::npos) << r.out;
}

// Without --shard nothing changes: all frames, paths taken literally.
TEST_F(ShardRun, WithoutShardEveryFrameAndLiteralPaths) {
  ProcessResult r = run({"--max-frames", "5", "--summary-json", "sum-{rank}.json", "--trace", "t.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir_ / "sum-{rank}.json"));
  EXPECT_EQ(traced_frames(dir_ / "t.json"), (std::set<uint64_t>{0, 1, 2, 3, 4}));
  const json s = json::parse(slurp(dir_ / "sum-{rank}.json"));
  EXPECT_EQ(s["frames"], 5);
  EXPECT_EQ(s["sharded"], false);
  EXPECT_EQ(s["latency_histogram"]["count"], 5);
}

TEST_F(ShardRun, UnusableShardExitsWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {{"--shard", "auto"}, {}, "no launcher's rank and size found"},
      {{"--shard", "auto"}, {"OMPI_COMM_WORLD_RANK=3", "OMPI_COMM_WORLD_SIZE=3"}, "rank 3 is not below"},
      {{"--shard", "3/3"}, {}, "rank 3 is not below the number of instances 3"},
      {{"--shard", "two"}, {}, "expected K/N"},
      {{"--shard", "2/3", "--max-frames", "2"}, {}, "leaves rank 2 no frame"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << testing::PrintToString(c.args) << r.err;
  }
}

TEST_F(ShardRun, LauncherWithoutShardIsWarnedAbout) {
  ProcessResult r = run({"--max-frames", "2"}, {"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_SIZE=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("without --shard"), std::string::npos) << r.out;
}

// The issue's run: mpirun starts 3 instances on this machine (oversubscribed)
// with --shard auto over 30000 frames; together they run every frame once.
TEST_F(ShardRun, MpirunThreeRanksRunEveryFrameExactlyOnce) {
  const std::string mpirun = find_on_path("mpirun");
  if (mpirun.empty()) GTEST_SKIP() << "mpirun not found on PATH (Debian package openmpi-bin, scripts/setup.sh)";
  constexpr uint64_t kFrames = 30000, kRanks = 3;
  std::vector<std::string> args{"-n", std::to_string(kRanks), "--oversubscribe", "--bind-to", "none",
                                VAREK_CORE_BIN};
  for (const std::string& a :
       program_args({"--shard", "auto", "--max-frames", std::to_string(kFrames), "--slots", "4", "--summary-json",
                     "sum-{rank}.json", "--trace", "trace-{rank}.json", "--trace-frames", std::to_string(kFrames),
                     "--output", "log-{rank}.txt"}))
    args.push_back(a);
  ProcessOptions o = options({"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"});
  o.timeout_s = 180;
  ProcessResult r = varek_test::run_process(mpirun, args, o);
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  uint64_t total = 0;
  std::map<uint64_t, uint64_t> owner;  // frame -> rank
  for (uint64_t k = 0; k < kRanks; ++k) {
    SCOPED_TRACE("rank " + std::to_string(k));
    const json s = json::parse(slurp(dir_ / ("sum-" + std::to_string(k) + ".json")));
    EXPECT_EQ(s["rank"], k);
    EXPECT_EQ(s["size"], kRanks);
    EXPECT_EQ(s["shard_source"], "Open MPI");
    const uint64_t frames = s["frames"];
    EXPECT_TRUE(frames == kFrames / kRanks || frames == (kFrames + kRanks - 1) / kRanks) << frames;
    total += frames;
    for (uint64_t f : traced_frames(dir_ / ("trace-" + std::to_string(k) + ".json"))) {
      EXPECT_EQ(f % kRanks, k) << "frame " << f;
      EXPECT_TRUE(owner.emplace(f, k).second) << "frame " << f << " ran on ranks " << owner[f] << " and " << k;
    }
  }
  EXPECT_EQ(total, kFrames);
  EXPECT_EQ(owner.size(), kFrames);
  if (!owner.empty()) {
    EXPECT_EQ(owner.rbegin()->first, kFrames - 1);
  }
}

// Ctrl-C on the launcher: mpirun forwards it, every rank stops its run and
// still writes its summary.
TEST_F(ShardRun, InterruptedLauncherStopsEveryRankWithItsOutputs) {
  const std::string mpirun = find_on_path("mpirun");
  if (mpirun.empty()) GTEST_SKIP() << "mpirun not found on PATH (Debian package openmpi-bin, scripts/setup.sh)";
  constexpr uint64_t kRanks = 2;
  // Open MPI kills a rank 1 s after forwarding the stop unless told to wait
  // longer; a rank drains its frames for up to 1 s and then writes its outputs.
  std::vector<std::string> args{"-n", std::to_string(kRanks), "--oversubscribe", "--bind-to", "none",
                                "--mca", "odls_base_sigkill_timeout", "10", VAREK_CORE_BIN};
  for (const std::string& a : program_args({"--shard", "auto", "--max-frames", "1000000000000", "--slots", "4",
                                            "--summary-json", "sum-{rank}.json", "--output", "log-{rank}.txt"}))
    args.push_back(a);
  ProcessOptions o = options({"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                              "VAREK_LOG=warn,varek_core::driver=info,varek_core::run_control=info"});
  o.timeout_s = 60;
  varek_test::Child launcher(mpirun, args, o);
  // Both ranks are running frames (their start line is written) ...
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    ::usleep(100000);
    started = true;
    for (uint64_t k = 0; k < kRanks; ++k)
      started = started &&
                slurp(dir_ / ("log-" + std::to_string(k) + ".txt")).find("running one shard") != std::string::npos;
  }
  ASSERT_TRUE(started) << launcher.err_so_far();
  // ... when Ctrl-C reaches the launcher.
  ASSERT_EQ(::kill(launcher.pid(), SIGINT), 0);
  const ProcessResult r = launcher.wait();
  EXPECT_NE(r.signal, SIGKILL) << r.err;
  for (uint64_t k = 0; k < kRanks; ++k) {
    SCOPED_TRACE("rank " + std::to_string(k));
    const fs::path sum = dir_ / ("sum-" + std::to_string(k) + ".json");
    ASSERT_TRUE(fs::exists(sum)) << r.err << slurp(dir_ / ("log-" + std::to_string(k) + ".txt"));
    const json s = json::parse(slurp(sum));
    EXPECT_LT(s["frames"].get<uint64_t>(), s["share"].get<uint64_t>());
    const std::string log = slurp(dir_ / ("log-" + std::to_string(k) + ".txt"));
    EXPECT_NE(log.find("stop requested"), std::string::npos) << log;
  }
}

}  // namespace
