// varek-core run as a child process: command line, logging, output
// redirection, the bridge check and the start-up sequence.
#include <gtest/gtest.h>
#include <patchlevel.h>  // PY_MAJOR_VERSION / PY_MINOR_VERSION of the embedded Python

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using varek_test::ProcessOptions;
using varek_test::ProcessResult;
using varek_test::run_process;

constexpr const char* kSingleNodeGraph = R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varek_driver_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    graph_ = write("graph.json", kSingleNodeGraph);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs varek-core with --json/--dylib filled in unless the caller gives them.
  // The caller's environment must not leak its log settings into the child.
  ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}, std::string graph = "",
                    std::string dylib = VAREK_BRIDGE) {
    std::vector<std::string> full{"--json", graph.empty() ? graph_ : graph, "--dylib", dylib};
    full.insert(full.end(), args.begin(), args.end());
    opts.unset_env.insert(opts.unset_env.end(), {"VAREK_LOG", "NO_COLOR"});
    if (opts.cwd.empty()) opts.cwd = dir_.string();
    return run_process(VAREK_CORE_BIN, full, opts);
  }

  fs::path dir_;
  std::string graph_;
};

TEST_F(Driver, HelpListsOptionsButNotTheHiddenAliases) {
  ProcessResult r = run_process(VAREK_CORE_BIN, {"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines"));
  for (const char* listed : {"--json FILE", "--max-frames MAX_FRAMES", "--record-frame FRAME_ID",
                             "--exclude-frames EXCLUDE_FRAMES", "--resolution-strategy STRATEGY",
                             "Number of threads for resolution operation"}) {
    EXPECT_TRUE(contains(r.out, listed)) << listed;
  }
  for (const char* hidden : {"--max-streams", "--record-stream", "--exclude-streams"}) {
    EXPECT_FALSE(contains(r.out, hidden)) << hidden;
  }
}

TEST_F(Driver, VersionAndCommandLineErrors) {
  ProcessResult v = run_process(VAREK_CORE_BIN, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "varek-core 1.2.0\n");

  ProcessResult missing = run_process(VAREK_CORE_BIN, {"--dylib", VAREK_BRIDGE});
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(contains(missing.err, "--json")) << missing.err;
  EXPECT_TRUE(missing.out.empty()) << "nothing may run before the command line is valid";
}

// The bridge check runs before the graph is touched, so a missing graph file
// shows that a failing check stops the program first.
TEST_F(Driver, BridgeCheckOutcomes) {
  const std::string mismatch_head = "varek: Python bridge ABI mismatch!\n  Binary expects: Python " +
                                    std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) +
                                    " (GIL_DISABLED=0)\n  Bridge reports: Python ";
  const std::string mismatch_tail =
      "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
      "or pass python_interpreter= matching the bridge's Python version to app.build().\n";
  auto version = [](int minor) { return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(minor); };

  struct Case {
    std::string name, dylib;
    bool passes;
    std::string err;  // exact standard error of a failing check
  };
  const std::string missing_lib = (dir_ / "no_such_bridge.so").string();
  const Case cases[] = {
      {"matching word", E2E_BRIDGE_OK, true, ""},
      {"symbol not exported", E2E_BRIDGE_NOSYM, true, ""},
      {"free-threaded bit", E2E_BRIDGE_GIL, false,
       mismatch_head + version(PY_MINOR_VERSION) + " (GIL_DISABLED=1)\n" + mismatch_tail},
      {"other minor", E2E_BRIDGE_MINOR, false,
       mismatch_head + version(PY_MINOR_VERSION + 1) + " (GIL_DISABLED=0)\n" + mismatch_tail},
      {"file missing", missing_lib, false,
       "varek: failed to pre-load bridge dylib for ABI check: " + missing_lib +
           ": cannot open shared object file: No such file or directory\n"},
  };
  const std::string absent_graph = (dir_ / "absent.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run({"--debug"}, {}, absent_graph, c.dylib);
    if (c.passes) {
      EXPECT_FALSE(contains(r.err, "varek:")) << r.err;
      EXPECT_TRUE(contains(r.out, "starting graph initialization")) << r.out;
      EXPECT_NE(r.status, 0) << "the absent graph must still fail the run";
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(contains(r.out, "starting graph initialization")) << r.out;
    }
  }
}

TEST_F(Driver, MatchingBridgeWordIsLoggedInHex) {
  ProcessOptions plain;
  plain.set_env = {"NO_COLOR=1"};
  ProcessResult r = run({"--debug"}, plain, (dir_ / "absent.json").string(), E2E_BRIDGE_OK);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Python bridge ABI verified abi=0x%02X%02X0000", PY_MAJOR_VERSION,
                PY_MINOR_VERSION);
  EXPECT_TRUE(contains(r.out, expected)) << r.out;
}

// VAREK_LOG decides when it parses; --debug only changes the default.
TEST_F(Driver, LogFilterPrecedence) {
  struct Case {
    const char* env;  // nullptr: unset
    bool debug_flag;
    bool debug_lines;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {nullptr, true, true},
      {"info", true, false},
      {"debug", false, true},
      {"varek_core::driver=debug", false, true},
      {"varek_core::graph=debug", true, false},  // a valid filter naming another target
      {"info,,=", true, true},                   // invalid: falls back to --debug
      {"info,,=", false, false},
  };
  const std::string absent_graph = (dir_ / "absent.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VAREK_LOG=") + (c.env ? c.env : "<unset>") + (c.debug_flag ? " --debug" : ""));
    ProcessOptions o;
    if (c.env) o.set_env.push_back(std::string("VAREK_LOG=") + c.env);
    ProcessResult r = run(c.debug_flag ? std::vector<std::string>{"--debug"} : std::vector<std::string>{}, o,
                          absent_graph);
    EXPECT_EQ(contains(r.out, "starting graph initialization"), c.debug_lines) << r.out;
  }
}

TEST_F(Driver, ColourOnlyOnTheTerminalStreamAndNotWithNoColor) {
  const std::string absent_graph = (dir_ / "absent.json").string();
  ProcessResult coloured = run({"--debug"}, {}, absent_graph);
  EXPECT_TRUE(contains(coloured.out, "\x1b[")) << coloured.out;

  ProcessOptions no_color;
  no_color.set_env = {"NO_COLOR=1"};
  ProcessResult plain = run({"--debug"}, no_color, absent_graph);
  EXPECT_TRUE(contains(plain.out, "starting graph initialization"));
  EXPECT_FALSE(contains(plain.out, "\x1b[")) << plain.out;
}

TEST_F(Driver, OutputFileTakesEverythingAfterItOpens) {
  const std::string absent_graph = (dir_ / "absent.json").string();
  fs::path log = dir_ / "run.log";
  std::ofstream(log) << "stale content that must be truncated\n";
  ProcessResult r = run({"--debug", "--output", log.string()}, {}, absent_graph);

  EXPECT_TRUE(contains(r.out, "output file opened")) << "announced on the original stdout: " << r.out;
  EXPECT_FALSE(contains(r.out, "starting graph initialization")) << r.out;
  std::string file = slurp(log);
  EXPECT_TRUE(contains(file, "Python bridge ABI verified")) << file;
  EXPECT_TRUE(contains(file, "starting graph initialization")) << file;
  EXPECT_FALSE(contains(file, "stale content"));
  EXPECT_FALSE(contains(file, "\x1b[")) << "no colour escapes in the file";
  EXPECT_FALSE(contains(r.out, "\x1b[")) << "colour is off for the whole run";
}

TEST_F(Driver, OutputFileThatCannotBeCreatedIsFatal) {
  ProcessResult r = run({"--output", (dir_ / "no_dir" / "run.log").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Failed to create output file")) << r.err;
}

}  // namespace
