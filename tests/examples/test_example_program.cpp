// varek-core-examples (varek-core plus the "examples" module) run as a child
// process on examples/functions/busy_sum.json.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
using varek_test::ProcessOptions;
using varek_test::ProcessResult;

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class ExampleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder honours TMPDIR, as mkdtemp's callers should.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varek_examples_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessResult run(const std::string& graph, std::vector<std::string> extra) {
    std::vector<std::string> args{"--json", graph, "--dylib", VAREK_BRIDGE, "--dump-state", "state.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions opts;
    opts.set_env = {"NO_COLOR=1"};
    opts.unset_env = {"VAREK_LOG"};
    opts.cwd = dir_.string();
    return varek_test::run_process(VAREK_EXAMPLES_BIN, args, opts);
  }

  nlohmann::json state() const {
    std::ifstream in(dir_ / "state.json");
    return nlohmann::json::parse(in);
  }

  fs::path dir_;
};

// Eight busy_ns instances spin 0..7 µs and return their nanoseconds, scale
// doubles each, and sum gathers all eight (a multi-index $res), adds the
// constant -1000 and skips the $dep's None: 2 × 28000 − 1000.
TEST_F(ExampleProgram, BusySumGivesItsTotalOnEveryFrame) {
  const std::string graph = std::string(VAREK_FUNCTION_EXAMPLES_DIR) + "/busy_sum.json";
  const std::vector<std::vector<std::string>> configs = {
      {"--max-frames", "40", "--slots", "1"},
      {"--max-frames", "40", "--slots", "8"},
      {"--max-frames", "40", "--slots", "8", "--custom"},
  };
  for (const auto& cfg : configs) {
    SCOPED_TRACE(testing::PrintToString(cfg));
    const ProcessResult r = run(graph, cfg);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(count_of(r.out, "log_value args=I64(55000)\n"), 40u) << r.out;
    EXPECT_EQ(count_of(r.out, "log_value"), 40u) << r.out;
    EXPECT_EQ(count_of(r.out, "node function failed"), 0u) << r.out;
    EXPECT_EQ(state()["progress"]["frames_completed"], 40) << state().dump(2);
  }
}

// A wrong argument type: the function logs why and returns None, the run
// goes on, and sum skips the Nones it is given.
TEST_F(ExampleProgram, WrongArgumentTypeIsLoggedAndGivesNone) {
  std::ifstream in(std::string(VAREK_FUNCTION_EXAMPLES_DIR) + "/busy_sum.json");
  nlohmann::json g = nlohmann::json::parse(in);
  ASSERT_EQ(g["nodes"][1]["name"], "doubled");
  g["nodes"][1]["args"][1] = {{"type", "String"}, {"value", "2"}};
  const fs::path graph = dir_ / "bad_factor.json";
  std::ofstream(graph) << g.dump(2);

  const ProcessResult r = run(graph.string(), {"--max-frames", "3"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("ERROR varek_examples: node function failed function=scale error=argument 1 is String, "
                       "expected a number"),
            std::string::npos)
      << r.out;
  // 24 failures; the first 5 are logged, then at most one line a second.
  EXPECT_GE(count_of(r.out, "node function failed"), 5u) << r.out;
  EXPECT_LT(count_of(r.out, "node function failed"), 24u) << r.out;
  EXPECT_EQ(count_of(r.out, "log_value args=I64(-1000)\n"), 3u) << r.out;
  EXPECT_EQ(state()["progress"]["frames_completed"], 3);
}

}  // namespace
