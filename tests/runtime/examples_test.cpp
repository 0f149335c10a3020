// The example graphs (and the shared reference graphs when present) run to
// completion with every scheduler kind and every combination of the
// engine's flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine_harness.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The graphs of `dir`, leaving out any whose text is already in `seen` (the
// same graph twice), which collects the texts taken.
std::vector<fs::path> graph_files(const fs::path& dir, std::vector<std::string>& seen) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    std::string text = read_file(e.path());
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(std::move(text));
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void run_every_combination(const std::vector<fs::path>& files) {
  for (const auto& path : files) {
    const std::string json = read_file(path);
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
      for (int flags = 0; flags < 16; ++flags) {
        engine_test::RunOptions opt;
        opt.kind = kind;
        opt.workers = 2;
        opt.slots = 3;
        opt.frames = 4;
        opt.coalesce_barriers = flags & 1;
        opt.inline_continuation = flags & 2;
        opt.no_fanout_bulk = flags & 4;
        opt.slot_priority = flags & 8;
        const auto stats = engine_test::run_graph(engine_test::load(json, opt.workers), opt);
        ASSERT_TRUE(stats.built) << stats.build_error;
        EXPECT_EQ(stats.frames_completed, 4u) << path << " " << opt.label();
      }
    }
  }
}

TEST(EngineExamples, EveryGraphEverySchedulerEveryFlagCombination) {
  std::vector<std::string> seen;
  const auto files = graph_files(VAREK_EXAMPLES_DIR, seen);
  ASSERT_GE(files.size(), 4u);
  run_every_combination(files);
}

// The shared reference graphs live beside the repository and may be absent.
TEST(EngineExamples, ReferenceGraphsEverySchedulerEveryFlagCombination) {
  if (!fs::is_directory(VAREK_REFERENCE_GRAPHS_DIR))
    GTEST_SKIP() << "no reference graphs at " << VAREK_REFERENCE_GRAPHS_DIR;
  std::vector<std::string> seen;
  graph_files(VAREK_EXAMPLES_DIR, seen);  // already run above
  run_every_combination(graph_files(VAREK_REFERENCE_GRAPHS_DIR, seen));
}

}  // namespace
