// Steady-state execution allocates nothing: heap allocations are counted
// (operator new and the C allocation functions are replaced in this program,
// so growth of the job and completion queues counts too) over many frames of
// the example graphs after a warm-up, with the custom scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "engine_harness.hpp"

#include "support/counting_new.hpp"

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Measured {
  uint64_t frames = 0;
  uint64_t allocations = 0;
};

// Allocations between frame `warmup` and frame `warmup + span` of an endless run.
Measured measure(const std::string& json, engine_test::RunOptions opt, uint64_t warmup, uint64_t span) {
  Measured m;
  bool started = false;
  uint64_t a0 = 0, f0 = 0;
  opt.frames = 1ull << 40;
  opt.stop = [&](const varek_core::RunProgress& p) {
    if (!started) {
      if (p.frames_completed < warmup) return false;
      a0 = varek_test::heap_allocations();
      f0 = p.frames_completed;
      started = true;
      return false;
    }
    if (p.frames_completed < f0 + span) return false;
    m.allocations = varek_test::heap_allocations() - a0;
    m.frames = p.frames_completed - f0;
    return true;
  };
  const auto stats = engine_test::run_graph(engine_test::load(json, opt.workers), opt);
  EXPECT_TRUE(stats.built);
  return m;
}

TEST(EngineAllocations, SteadyStateFramesDoNotAllocate) {
  ASSERT_EQ(varek_test::allocation_counting_gaps(), "");
  struct Case {
    const char* file;
    bool coalesce, inline_cont;
  };
  const Case cases[] = {{"chain.json", false, true}, {"chain.json", false, false}, {"wavefront.json", true, false},
                        {"fanout.json", false, false}, {"mimo.json", false, false}, {"mimo.json", true, true}};
  // Frame programs where the plan allows them, and the task-by-task path.
  for (bool program : {true, false}) {
    for (const Case& c : cases) {
      engine_test::RunOptions opt;
      opt.kind = 2;
      opt.workers = 1;
      opt.slots = 2;
      opt.coalesce_barriers = c.coalesce;
      opt.inline_continuation = c.inline_cont;
      opt.frame_program = program;
      const Measured m = measure(read_file(std::string(VAREK_EXAMPLES_DIR) + "/" + c.file), opt, 200, 300);
      ASSERT_GE(m.frames, 300u) << c.file;
      EXPECT_EQ(m.allocations, 0u) << c.file << (program ? "" : " (no frame program)") << " allocated "
                                   << m.allocations << " times over " << m.frames << " frames";
    }
  }
}

}  // namespace
