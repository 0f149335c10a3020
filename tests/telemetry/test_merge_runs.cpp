// scripts/merge_runs.py on the --summary-json files of several ranks: the
// merged p50, p99 and max must be those of one histogram holding every
// sample, and within the histogram's resolution of the samples' own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/summary_json.hpp"
#include "telemetry/latency_histogram.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using varek_core::FrameShard;
using varek_core::RunSummary;
using varek_core::app::SummaryContext;
using varek_core::telemetry::LatencyHistogram;

// Samples of one rank: `n` values, uniform in log space over [lo, hi].
struct Spread {
  // `lo` must be at least 1 because its logarithm is taken. With `n` = 0 the rank simply has no
  // samples.
  uint64_t n, lo, hi;
};

// A fixed seed repeats the same values from run to run. Drawing the logarithm evenly gives small
// and large magnitudes equal weight, so many histogram buckets are hit; the cast then rounds down.
std::vector<uint64_t> samples(const Spread& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(std::log(static_cast<double>(s.lo)), std::log(static_cast<double>(s.hi)));
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < s.n; ++i) v.push_back(static_cast<uint64_t>(std::exp(u(rng))));
  return v;
}

// The q-quantile of the samples themselves (rank ceil(q n)).
uint64_t true_quantile(std::vector<uint64_t> v, double q) {
  // Works on its own copy, so the caller's order is kept. Adding 0.999999 before truncating rounds
  // up: for 3 samples and q 0.5, 1.5 becomes 2.499999 and rank 2, the middle sample. `v` must not
  // be empty, since the clamp needs an upper limit of at least 1.
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// A file that cannot be opened reads as an empty string, which lets failure messages print the
// script's output without a check of their own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own directory for the rank files, the merged result and the script's output,
// and removes it afterwards.
class MergeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/varek_merge_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the merge script on `files`; its exit status, the merged JSON in `merged`.
  int merge(const std::vector<fs::path>& files, json& merged) {
    // The shell splits this command at spaces, so the paths must not contain any; the names made
    // by this fixture do not.
    std::string cmd = std::string(VAREK_PYTHON) + " " + VAREK_MERGE_RUNS + " -o " + (dir_ / "merged.json").string();
    for (const auto& f : files) {
      cmd += ' ';
      cmd += f.string();
    }
    cmd += " > ";
    cmd += (dir_ / "merge.out").string();
    // Has to follow the redirection of standard output, so that error messages land in merge.out
    // too, where the tests look for them.
    cmd += " 2>&1";
    const int status = std::system(cmd.c_str());
    // A refused merge may leave no result, and `merged` then keeps its old value. A file left by
    // an earlier call in the same directory would be read again.
    if (fs::exists(dir_ / "merged.json")) merged = json::parse(slurp(dir_ / "merged.json"));
    // std::system returns a wait status, not the exit code; -1 stands for a script that did not
    // exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Writes the summary a rank would produce from `values`. `end_ns` must not lie before
  // `start_ns`, as the difference is stored unsigned. The file name depends on the rank alone, so
  // writing the same rank again replaces its file.
  fs::path write_rank(uint64_t rank, uint64_t size, const std::vector<uint64_t>& values, int64_t start_ns,
                      int64_t end_ns) {
    LatencyHistogram h;
    for (uint64_t v : values) h.record(v);
    RunSummary run;
    run.frames = values.size();
    run.elapsed_ns = static_cast<uint64_t>(end_ns - start_ns);
    run.start_unix_ns = start_ns;
    run.end_unix_ns = end_ns;
    SummaryContext ctx;
    ctx.shard = FrameShard{rank, size};
    ctx.sharded = true;
    ctx.job_frames = 1000000;
    const fs::path p = dir_ / ("sum-" + std::to_string(rank) + ".json");
    EXPECT_EQ(varek_core::app::write_summary_json(p.string(), varek_core::app::summary_json(run, h, ctx)), "");
    return p;
  }

  fs::path dir_;
};

TEST_F(MergeRuns, MergedPercentilesAreThoseOfOneHistogramOfAllSamples) {
  struct Case {
    const char* name;
    std::vector<Spread> ranks;
  };
  // With a slow rank there are 20100 samples and p99 has rank 19899, still among the 20000 fast
  // ones, so just the maximum comes from the slow rank.
  const std::vector<Case> cases = {
      {"same spread on three ranks", {{3000, 1000, 100000}, {3000, 1000, 100000}, {3000, 1000, 100000}}},
      // The median lies at the border between two ranks' ranges.
      {"disjoint ranges", {{5000, 10, 1000}, {5000, 10000, 1000000}}},
      {"one rank slow with a far maximum", {{10000, 2000, 4000}, {10000, 2000, 4000}, {100, 50000, 90000000}}},
      {"skewed sample counts", {{1, 123456, 123457}, {20000, 500, 800}}},
      {"a rank without frames", {{0, 1, 2}, {4000, 300, 30000}}},
      {"tiny values in exact buckets", {{50, 1, 15}, {50, 2, 14}}},
      {"one sample in all", {{1, 777, 778}}},
      // Odd count, the median sample alone on one side of a wide gap: the
      // quantile's rank must be rounded up, as the program does.
      {"median across a gap", {{1, 100, 101}, {2, 10000, 10001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t size = c.ranks.size();
    std::vector<fs::path> files;
    std::vector<uint64_t> all;
    LatencyHistogram one;
    for (uint64_t k = 0; k < size; ++k) {
      // Seeds differ by rank, so ranks with the same spread still hold different samples.
      const std::vector<uint64_t> v = samples(c.ranks[k], 17 + k);
      for (uint64_t x : v) one.record(x);
      all.insert(all.end(), v.begin(), v.end());
      files.push_back(write_rank(k, size, v, 1'000'000'000, 2'000'000'000));
    }
    json m;
    ASSERT_EQ(merge(files, m), 0) << slurp(dir_ / "merge.out");
    EXPECT_EQ(m["frames"], all.size());
    EXPECT_EQ(m["p50_ns"], one.percentile_ns(0.5));
    EXPECT_EQ(m["p99_ns"], one.percentile_ns(0.99));
    EXPECT_EQ(m["max_ns"], one.max_ns());
    EXPECT_EQ(m["latency_histogram"]["count"], all.size());
    if (all.empty()) continue;
    // Against the samples themselves: never below, at most 1/16 above.
    for (double q : {0.5, 0.99}) {
      // For a true value of 16000 the merged one may be 16000 to 17001. The extra 1 covers integer
      // rounding, which matters for small values where truth / 16 is 0.
      const uint64_t truth = true_quantile(all, q);
      const uint64_t got = m[q == 0.5 ? "p50_ns" : "p99_ns"];
      EXPECT_GE(got, truth) << "q " << q;
      EXPECT_LE(got, truth + truth / 16 + 1) << "q " << q;
    }
    // The maximum is compared exactly: it must be the recorded sample and not the upper edge of
    // its bucket.
    EXPECT_EQ(m["max_ns"], *std::max_element(all.begin(), all.end()));
  }
}

TEST_F(MergeRuns, FramesPerSecondOverTheUnionOfRunTimes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> runs;  // [start, end] in s
    double union_s;
  };
  const std::vector<Case> cases = {
      {"overlapping", {{10, 14}, {11, 15}, {12, 13}}, 5},
      {"one after another with a gap", {{10, 12}, {20, 22}}, 4},
      {"touching", {{0, 2}, {2, 3}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> files;
    for (uint64_t k = 0; k < c.runs.size(); ++k) {
      // Removes the previous result, so a merge that writes nothing cannot pass on stale numbers.
      fs::remove(dir_ / "merged.json");
      files.push_back(write_rank(k, c.runs.size(), std::vector<uint64_t>(100, 1000),
                                 c.runs[k].first * 1'000'000'000, c.runs[k].second * 1'000'000'000));
    }
    json m;
    ASSERT_EQ(merge(files, m), 0) << slurp(dir_ / "merge.out");
    // The overlapping runs cover 10 to 15 s, so 5 s and 300 / 5 = 60 frames per second; adding
    // their lengths would give 9 s. In the gap case the idle 8 s do not count, leaving 200 / 4 =
    // 50.
    EXPECT_DOUBLE_EQ(m["run_seconds"].get<double>(), c.union_s);
    EXPECT_DOUBLE_EQ(m["frames_per_s"].get<double>(), 100.0 * c.runs.size() / c.union_s);
    for (const auto& f : files) fs::remove(f);
  }
}

TEST_F(MergeRuns, RankGivenTwiceOrOtherJobIsRefused) {
  const fs::path a = write_rank(0, 2, {1000}, 0, 1);
  json m;
  EXPECT_EQ(merge({a, a}, m), 2);
  EXPECT_NE(slurp(dir_ / "merge.out").find("rank 0 given twice"), std::string::npos) << slurp(dir_ / "merge.out");
  // Rank 1 does not collide with rank 0, so the differing rank count, 3 against 2, is what makes
  // the script refuse.
  const fs::path b = write_rank(1, 3, {1000}, 0, 1);
  EXPECT_EQ(merge({a, b}, m), 2);
  EXPECT_NE(slurp(dir_ / "merge.out").find("different jobs"), std::string::npos) << slurp(dir_ / "merge.out");
}

TEST_F(MergeRuns, MissingRankIsReported) {
  const fs::path a = write_rank(0, 3, {1000, 2000}, 0, 1000);
  const fs::path c = write_rank(2, 3, {3000}, 0, 1000);
  json m;
  // A missing rank is no failure: the exit status stays 0 and the result covers the 2 + 1 frames
  // that are there.
  ASSERT_EQ(merge({a, c}, m), 0);
  EXPECT_EQ(m["missing_ranks"], json::array({1}));
  EXPECT_EQ(m["frames"], 3);
  EXPECT_NE(slurp(dir_ / "merge.out").find("missing_ranks=1"), std::string::npos) << slurp(dir_ / "merge.out");
}

}  // namespace
