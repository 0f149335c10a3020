// Statistics printout on synthetic histories, compared with texts written
// out by hand.

#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "telemetry/time_buffer/buffer.hpp"
#include "timing_fixture.hpp"

namespace {

using namespace timing_fixture;

// Two worker slots and one resolution-thread slot. Slot 0 has two frames
// (1 ms and 3 ms), slot 1 one frame (2 ms).
TimeBuffer two_slot_history() {
  // Each row gives the slot, the frame's total in nanoseconds, and its tasks as name, worker and
  // nanoseconds. The worker value `kRt` is printed as "runtime". The last of the three slots is
  // the system one, and its row counts neither as a frame nor towards runtime or compute time.
  return make_buffer(3, 1,
                     {
                         {0, 1'000'000, {{"b", 2, 100'000}, {"a", kRt, 10'000}}},
                         {0, 3'000'000, {{"b", 2, 300'000}, {"b", 3, 100'000}}},
                         {1, 2'000'000, {{"b", 3, 200'000}, {"a", kRt, 30'000}}},
                         {2, 50'000, {{"Batch Resolution", kRt, 5'000}, {"Batch Resolution", kRt, 15'000}}},
                     });
}

// Slot ranges exclude their upper end: 0..2 means slots 0 and 1, and 2..3 means slot 2 alone. The
// frame total of 3 still includes frames that are later excluded as warm-up.
const char* const kHeader =
    "Time Statistics for g.json\n"
    "Total Slots: 3\n"
    "Timing Method: Instant\n"
    "Worker Slots: 0..2, System Thread Slots: 2..3\n"
    "****************\n"
    "Aggregated Statistics (All Slots):\n"
    "  Total Frames Processed: 3\n"
    "  Frames per Slot: Slot 0: 2, Slot 1: 1\n";

// The deviation divides by the number of executions, not by one less: 5 and 15 µs lie 5 µs either
// side of the mean, giving exactly 5 µs. Excluding warm-up frames leaves this block as it is, so
// both executions stay in.
const char* const kSystemBlock =
    "****************\n"
    "System Thread Tasks (Slots 2..3):\n"
    "  Resolution Thread 0 (Slot 2):\n"
    "    Task 'Batch Resolution' - Executions: 2, Avg: 10.0000µs, Std: 5.0000µs, Min: 5.0000µs, Max: 15.0000µs, "
    "Total: 20.0000µs\n";

// Total runtime keeps all three frames (1 + 3 + 2 = 6 ms), while the averages use only the 3 ms
// and 2 ms frames. Compute time is 300 + 100 + 200 + 30 = 630 µs, or 315 µs over two frames.
// Percentages in the worker summary are shares of executions, not of time: W-2 and W-3 both spent
// 300 µs but show 33.3% and 66.7%.
TEST(StatsText, ExcludedWarmUpFrameLeavesSteadyStateFiguresAndTaskBlocks) {
  // Excluding one frame drops slot 0's first frame, with its 'a' and 'b' times.
  const std::string expected = std::string(kHeader) +
      "  Excluded Frames (warm-up): 1 (Steady-state: 2 frames)\n"
      "  Total Runtime: 6.0000ms\n"
      "  Avg Time Per Frame: 2.5000ms (std: 500.0000µs)\n"
      "  Min/Max Per Frame: 2.0000ms / 3.0000ms\n"
      "  Total Compute Time: 630.0000µs\n"
      "  Avg Compute Time Per Frame: 315.0000µs\n"
      "****************\n"
      "Per-Task Analysis (Aggregated):\n"
      "  ****************\n"
      "  Task 'a' - Workers: 1, Total Executions: 1\n"
      "    Timing - Avg/Frame: 15.0000µs, Avg/Task: 30.0000µs, Std: 0.0000ns, Min: 30.0000µs, Max: 30.0000µs, "
      "Total: 30.0000µs\n"
      "    Worker Summary: runtime: 1 (100.0%) - 30.0000µs\n"
      "  ****************\n"
      "  Task 'b' - Workers: 2, Total Executions: 3\n"
      // std of 300/100/200 µs = 81.6496... µs, truncated to whole nanoseconds
      "    Timing - Avg/Frame: 300.0000µs, Avg/Task: 200.0000µs, Std: 81.6490µs, Min: 100.0000µs, Max: "
      "300.0000µs, Total: 600.0000µs\n"
      "    Worker Summary: W-2: 1 (33.3%) - 300.0000µs, W-3: 2 (66.7%) - 300.0000µs\n" +
      kSystemBlock;
  EXPECT_EQ(two_slot_history().stats_text("g.json", 1), expected);
}

TEST(StatsText, ExclusionTakesWholeSlotsFirst) {
  // Two excluded frames are both of slot 0: the 2 ms frame of slot 1 remains.
  const std::string text = two_slot_history().stats_text("g.json", 2);
  // Taking one frame from each slot instead would leave the 3 ms frame and a different average.
  // The remaining compute time is 200 + 30 = 230 µs, and a single frame has a deviation of zero.
  EXPECT_NE(text.find("  Excluded Frames (warm-up): 2 (Steady-state: 1 frames)\n"
                      "  Total Runtime: 6.0000ms\n"
                      "  Avg Time Per Frame: 2.0000ms (std: 0.0000ns)\n"
                      "  Min/Max Per Frame: 2.0000ms / 2.0000ms\n"
                      "  Total Compute Time: 230.0000µs\n"),
            std::string::npos)
      << text;
}

TEST(StatsText, WithoutExclusionEveryFrameCounts) {
  // With nothing to exclude, the warm-up line is left out altogether instead of reporting zero.
  // Frames of 1, 3 and 2 ms deviate by the square root of 2/3 ms, cut to 816496 whole nanoseconds.
  // The 740 µs of compute time is 110 + 400 + 230, without the 20 µs of the system slot.
  const std::string text = two_slot_history().stats_text("g.json", 0);
  EXPECT_EQ(text.find("Excluded"), std::string::npos);
  // 740 µs / 3 frames = 246666 whole nanoseconds.
  EXPECT_NE(text.find("  Avg Time Per Frame: 2.0000ms (std: 816.4960µs)\n"
                      "  Min/Max Per Frame: 1.0000ms / 3.0000ms\n"
                      "  Total Compute Time: 740.0000µs\n"
                      "  Avg Compute Time Per Frame: 246.6660µs\n"),
            std::string::npos)
      << text;
}

TEST(StatsText, NoFramesAndAllFramesExcluded) {
  struct Case {
    const char* name;
    TimeBuffer buffer;
    uint64_t exclude;
    std::string expected;
  };
  // The per-task heading is printed even when no task follows it. Neither case has a system slot,
  // so no system block comes after.
  const std::string empty_tail =
      "****************\n"
      "Per-Task Analysis (Aggregated):\n";
  // Without any frame the text goes straight from the frame counts to the tail, and the requested
  // exclusion of 3 is not mentioned. In the second case the request for 5 is capped at the 2
  // frames that exist. Averages then come out as zero, while total runtime and min/max still cover
  // the excluded frames. The final `true` passed to make_buffer selects the RDTSC timing method
  // named in the heading.
  Case cases[] = {
      {"no frame at all", make_buffer(2, 0, {}), 3,
       "Time Statistics for t\n"
       "Total Slots: 2\n"
       "Timing Method: Instant\n"
       "Worker Slots: 0..2, System Thread Slots: 2..2\n"
       "****************\n"
       "Aggregated Statistics (All Slots):\n"
       "  Total Frames Processed: 0\n"
       "  Frames per Slot: Slot 0: 0, Slot 1: 0\n" +
           empty_tail},
      {"every frame excluded",
       make_buffer(1, 0, {{0, 1'000'000, {{"x", 0, 100'000}}}, {0, 3'000'000, {{"x", 0, 100'000}}}}, true), 5,
       "Time Statistics for t\n"
       "Total Slots: 1\n"
       "Timing Method: RDTSC\n"
       "Worker Slots: 0..1, System Thread Slots: 1..1\n"
       "****************\n"
       "Aggregated Statistics (All Slots):\n"
       "  Total Frames Processed: 2\n"
       "  Frames per Slot: Slot 0: 2\n"
       "  Excluded Frames (warm-up): 2 (Steady-state: 0 frames)\n"
       "  Total Runtime: 4.0000ms\n"
       "  Avg Time Per Frame: 0.0000ns (std: 0.0000ns)\n"
       "  Min/Max Per Frame: 1.0000ms / 3.0000ms\n"
       "  Total Compute Time: 0.0000ns\n"
       "  Avg Compute Time Per Frame: 0.0000ns\n" +
           empty_tail},
  };
  for (const Case& c : cases) EXPECT_EQ(c.buffer.stats_text("t", c.exclude), c.expected) << c.name;
}

TEST(StatsText, SystemOnlyTaskNeverInPerTaskAnalysis) {
  // Slot 0 is the only worker slot and slot 1 the only system slot, hence "Slots 1..2" in the
  // heading searched for below.
  const TimeBuffer b = make_buffer(2, 1,
                                   {{0, 1'000, {{"node", 4, 500}}},
                                    {1, 1'000, {{"Slot Check", kRt, 100}}}});
  const std::string text = b.stats_text("t", 0);
  const size_t system = text.find("System Thread Tasks (Slots 1..2):");
  // Fatal on failure, because a later search starts from this position.
  ASSERT_NE(system, std::string::npos) << text;
  // Listed once, under the system block only.
  EXPECT_EQ(text.find("Slot Check"), text.rfind("Slot Check"));
  EXPECT_GT(text.find("    Task 'Slot Check' - Executions: 1,", system), system);
  EXPECT_NE(text.find("  Task 'node' - Workers: 1, Total Executions: 1\n"), std::string::npos);
}

TEST(StatsText, WritesFileOrFailsFatally) {
  const TimeBuffer b = two_slot_history();
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("varek_stats_test_" + std::to_string(::getpid()) + ".txt");
  b.print_stats("g.json", path.string(), 1);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // Both calls exclude one frame, so the file must hold exactly the text that stats_text returns,
  // with nothing added around it.
  EXPECT_EQ(got.str(), b.stats_text("g.json", 1));
  std::filesystem::remove(path);

  // In this style the child process runs the test binary again and repeats this test from the top.
  // The path above contains the process id, so the child writes and removes a file of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Opening fails because the parent directory does not exist. The failure has to end the process
  // with exit code 101, and the message is matched against the child's stderr.
  EXPECT_EXIT(b.print_stats("g.json", std::string("/nonexistent-dir/x/stats.txt"), 0),
              testing::ExitedWithCode(101), "Unable to write file");
}

}  // namespace
