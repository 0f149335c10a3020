// --shard: the frames each rank owns, and the rank and size read from the
// command line or from a launcher's environment.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "app/shard.hpp"
#include "common/frame_shard.hpp"

namespace varek_core::app {
namespace {

// Every rank's frames, walked the way the engine walks them (frame_of of
// 0 .. share-1), must cover 0 .. job-1 exactly once, each in its own shard.
TEST(FrameShard, RanksTogetherRunEveryFrameOnce) {
  // One job split: job is the number of frames, size the number of ranks sharing them.
  struct Case {
    uint64_t job, size;
  };
  // The list mixes even splits (30000 over 3), uneven ones (11 over 3) and a single rank. With 5
  // over 8 and 1 over 2 there are more ranks than frames, so some ranks must get a share of 0.
  for (const Case c : {Case{30000, 3}, Case{10, 3}, Case{11, 3}, Case{3, 3}, Case{7, 1}, Case{5, 8}, Case{1, 2},
                       Case{64, 64}, Case{1000, 7}}) {
    // Counts visits per frame, so a frame run twice and a frame never run both show up as a value
    // other than 1.
    std::vector<int> seen(c.job, 0);
    uint64_t total = 0;
    for (uint64_t k = 0; k < c.size; ++k) {
      const FrameShard s{k, c.size};
      const uint64_t share = s.share(c.job);
      // Shares differ by at most one: each is the floor or the ceiling of job/size.
      EXPECT_TRUE(share == c.job / c.size || share == (c.job + c.size - 1) / c.size)
          << c.job << "/" << c.size << " rank " << k << " share " << share;
      // A rank whose share is 0 skips this loop and adds nothing to the total.
      for (uint64_t i = 0; i < share; ++i) {
        const uint64_t f = s.frame_of(i);
        // This has to be an ASSERT: f indexes seen below, and a frame number at or past job would
        // write beyond the vector's end.
        ASSERT_LT(f, c.job) << "rank " << k;
        EXPECT_TRUE(s.owns(f));
        ++seen[f];
      }
      total += share;
    }
    EXPECT_EQ(total, c.job) << c.job << "/" << c.size;
    for (uint64_t f = 0; f < c.job; ++f) EXPECT_EQ(seen[f], 1) << "frame " << f << " of " << c.job << "/" << c.size;
  }
}

// Stands in for the process environment, so the cases don't depend on how the test itself was
// launched. The callable owns the map, and the pointers it returns last only as long as that map
// does. An unset name gives null, as getenv does.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ResolveShard, AcceptedForms) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> env;
    uint64_t rank, size;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"0/3", {}, 0, 3, "--shard"},
      {"2/3", {}, 2, 3, "--shard"},
      {"0/1", {}, 0, 1, "--shard"},
      // An explicit K/N ignores whatever a launcher set.
      {"1/2", {{"OMPI_COMM_WORLD_RANK", "0"}, {"OMPI_COMM_WORLD_SIZE", "5"}}, 1, 2, "--shard"},
      {"auto", {{"OMPI_COMM_WORLD_RANK", "2"}, {"OMPI_COMM_WORLD_SIZE", "3"}}, 2, 3, "Open MPI"},
      {"auto", {{"SLURM_PROCID", "4"}, {"SLURM_NTASKS", "15"}}, 4, 15, "Slurm"},
      {"auto", {{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}}, 1, 2, "PMI"},
      // mpirun inside a Slurm allocation: the launcher that started the process wins.
      {"auto",
       {{"OMPI_COMM_WORLD_RANK", "1"}, {"OMPI_COMM_WORLD_SIZE", "3"}, {"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "1"}},
       1, 3, "Open MPI"},
  };
  for (const Case& c : cases) {
    auto r = resolve_shard(c.text, env_of(c.env));
    // The refusal text is read only when the assertion fails; on success r holds a ResolvedShard,
    // and std::get of the string would throw.
    ASSERT_TRUE(std::holds_alternative<ResolvedShard>(r)) << c.text << ": " << std::get<std::string>(r);
    const ResolvedShard& s = std::get<ResolvedShard>(r);
    EXPECT_EQ(s.shard.rank, c.rank) << c.text;
    EXPECT_EQ(s.shard.size, c.size) << c.text;
    EXPECT_EQ(s.source, c.source) << c.text;
  }
}

// Ranks count from 0, so 3/3 is refused: the highest rank of three is 2. For 0/0 the message has
// to be about the size, although rank 0 is not below 0 either. With auto, half of a launcher's
// pair is an error that names both variables.
TEST(ResolveShard, RefusalsNameTheProblem) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> env;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"3/3", {}, "rank 3 is not below the number of instances 3"},
      {"0/0", {}, "at least 1"},
      {"1", {}, "expected K/N"},
      {"-1/3", {}, "expected K/N"},
      {"1/3x", {}, "expected K/N"},
      {"a/b", {}, "expected K/N"},
      {"", {}, "expected K/N"},
      {"auto", {}, "no launcher's rank and size found"},
      {"auto", {{"OMPI_COMM_WORLD_RANK", "1"}}, "OMPI_COMM_WORLD_RANK is set but OMPI_COMM_WORLD_SIZE is not"},
      {"auto", {{"SLURM_NTASKS", "4"}}, "SLURM_NTASKS is set but SLURM_PROCID is not"},
      {"auto", {{"PMI_RANK", "x"}, {"PMI_SIZE", "2"}}, "must be whole numbers"},
      {"auto", {{"SLURM_PROCID", "4"}, {"SLURM_NTASKS", "4"}}, "SLURM_PROCID=4 and SLURM_NTASKS=4"},
  };
  for (const Case& c : cases) {
    auto r = resolve_shard(c.text, env_of(c.env));
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << "'" << c.text << "' was accepted";
    // Matches a part of the message, so the wording around it may change freely.
    EXPECT_NE(std::get<std::string>(r).find(c.message_part), std::string::npos)
        << "'" << c.text << "': " << std::get<std::string>(r);
  }
}

// A launcher that reports a size of 1 gives the same empty name as no launcher at all.
TEST(ResolveShard, LauncherWithoutShardIsOnlyReportedForSeveralInstances) {
  EXPECT_EQ(launcher_in_env(env_of({{"OMPI_COMM_WORLD_RANK", "0"}, {"OMPI_COMM_WORLD_SIZE", "3"}})), "Open MPI");
  EXPECT_EQ(launcher_in_env(env_of({{"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "1"}})), "");
  EXPECT_EQ(launcher_in_env(env_of({})), "");
}

TEST(ResolveShard, RankPlaceholderInPaths) {
  EXPECT_EQ(with_rank("out/run-{rank}.json", 2), "out/run-2.json");
  // Each occurrence is replaced, and a rank may take more than one digit.
  EXPECT_EQ(with_rank("{rank}/{rank}.txt", 10), "10/10.txt");
  EXPECT_EQ(with_rank("plain.txt", 1), "plain.txt");
  // Only the complete placeholder counts; a misspelt or unclosed one stays in the path as written.
  EXPECT_EQ(with_rank("{ran}{rank", 1), "{ran}{rank");
}

}  // namespace
}  // namespace varek_core::app
