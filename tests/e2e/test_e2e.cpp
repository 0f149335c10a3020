// varek-core run as a child process: command line, logging, output
// redirection, the bridge check and the start-up sequence.
#include <gtest/gtest.h>
#include <patchlevel.h>  // PY_MAJOR_VERSION / PY_MINOR_VERSION of the embedded Python

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using varek_test::ProcessOptions;
using varek_test::ProcessResult;
using varek_test::run_process;

// One node without arguments, and the default graph of the fixture. It names no factor, which the
// graph listing further down shows as (1).
constexpr const char* kSingleNodeGraph = R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// failed text check.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own directory holding a small graph, and removes it afterwards. run() makes
// that directory the child's working directory unless told otherwise, so a test can pass a bare
// name such as stats.txt and read it back through dir_.
class Driver : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so the template must be a local array. dir_ has to
  // be set before write(), which puts the graph file under it.
  void SetUp() override {
    char tmpl[] = "/tmp/varek_driver_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    graph_ = write("graph.json", kSingleNodeGraph);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of its statement, so the text is in the file before
  // the path reaches a child.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs varek-core with --json/--dylib filled in unless the caller gives them.
  // The caller's environment must not leak its log settings into the child.
  ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}, std::string graph = "",
                    std::string dylib = VAREK_BRIDGE) {
    // An empty `graph` stands for the fixture's own. Another graph or bridge must come through the
    // parameters and not through `args`, because these options are already on the command line and
    // the parser refuses an option given twice.
    std::vector<std::string> full{"--json", graph.empty() ? graph_ : graph, "--dylib", dylib};
    full.insert(full.end(), args.begin(), args.end());
    // This removes inherited values only. Entries of set_env are added after the removal, so a
    // test that sets NO_COLOR or VAREK_LOG itself still gets its value through.
    opts.unset_env.insert(opts.unset_env.end(), {"VAREK_LOG", "NO_COLOR"});
    if (opts.cwd.empty()) opts.cwd = dir_.string();
    return run_process(VAREK_CORE_BIN, full, opts);
  }

  fs::path dir_;
  std::string graph_;
};

TEST_F(Driver, HelpListsOptionsButNotTheHiddenAliases) {
  // Called without run(), because --help must work with neither a graph nor a bridge given.
  ProcessResult r = run_process(VAREK_CORE_BIN, {"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines"));
  // The texts include the placeholder behind the option, so a renamed placeholder fails the test
  // as well as a missing option.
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

  // The bridge is given and the graph left out, so the message has to name --json as the option
  // that is missing.
  ProcessResult missing = run_process(VAREK_CORE_BIN, {"--dylib", VAREK_BRIDGE});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.err, "--json")) << missing.err;
  EXPECT_TRUE(missing.out.empty()) << "nothing may run before the command line is valid";
}

// The bridge check runs before the graph is touched, so a missing graph file
// shows that a failing check stops the program first.
TEST_F(Driver, BridgeCheckOutcomes) {
  // The expected text is built from the Python headers this test is compiled with, so it follows
  // the interpreter in use. Each mismatch case puts the bridge's version and GIL flag between head
  // and tail; with 3.14 headers the "other minor" case reports 3.15.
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
  // Nothing creates this file, so loading it fails and the loader's own message becomes part of
  // the expected text.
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
    // --debug is needed because "starting graph initialization" is a debug line, as the log filter
    // test shows. Without the option its absence would say nothing about where a failing check
    // stops the program.
    ProcessResult r = run({"--debug"}, {}, absent_graph, c.dylib);
    if (c.passes) {
      EXPECT_FALSE(contains(r.err, "varek:")) << r.err;
      EXPECT_TRUE(contains(r.out, "starting graph initialization")) << r.out;
      EXPECT_EQ(r.status, 101) << "the absent graph must still fail the run";
    } else {
      EXPECT_EQ(r.status, 1);
      // Compared as a whole, so a failing check may print nothing besides its message.
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(contains(r.out, "starting graph initialization")) << r.out;
    }
  }
}

TEST_F(Driver, MatchingBridgeWordIsLoggedInHex) {
  ProcessOptions plain;
  // Keeps colour escapes out of the log line, so that message, field name and value can be matched
  // as one piece.
  plain.set_env = {"NO_COLOR=1"};
  ProcessResult r = run({"--debug"}, plain, (dir_ / "absent.json").string(), E2E_BRIDGE_OK);
  // Each version number becomes two hexadecimal digits: Python 3.14 gives abi=0x030E0000, the same
  // word that expected_abi_word builds.
  char expected[64];
  std::snprintf(expected, sizeof expected, "Python bridge ABI verified abi=0x%02X%02X0000", PY_MAJOR_VERSION,
                PY_MINOR_VERSION);
  EXPECT_TRUE(contains(r.out, expected)) << r.out;
}

// VAREK_LOG decides when it parses; --debug only changes the default.
TEST_F(Driver, LogFilterPrecedence) {
  // debug_flag is the input and debug_lines the result. With "info" and --debug no debug line may
  // appear, since a valid filter decides alone; with the broken "info,,=" the flag counts again.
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
  // With no graph to load, each child stops right after the debug line in question, so the table
  // runs without executing a graph.
  const std::string absent_graph = (dir_ / "absent.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VAREK_LOG=") + (c.env ? c.env : "<unset>") + (c.debug_flag ? " --debug" : ""));
    ProcessOptions o;
    if (c.env) o.set_env.push_back(std::string("VAREK_LOG=") + c.env);
    ProcessResult r = run(c.debug_flag ? std::vector<std::string>{"--debug"} : std::vector<std::string>{}, o,
                          absent_graph);
    // Comparing the two booleans checks presence and absence with the same line.
    EXPECT_EQ(contains(r.out, "starting graph initialization"), c.debug_lines) << r.out;
  }
}

TEST_F(Driver, ColourOnlyOnTheTerminalStreamAndNotWithNoColor) {
  const std::string absent_graph = (dir_ / "absent.json").string();
  // The child's standard output is a file here, and escapes are still expected in it. NO_COLOR
  // turns them off below, and --output does so in the next test.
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
  // Old content in the file shows whether the program starts it afresh; with appending, this line
  // would still be there at the end.
  std::ofstream(log) << "stale content that must be truncated\n";
  ProcessResult r = run({"--debug", "--output", log.string()}, {}, absent_graph);

  // This line marks the switch: it still goes to the original stream, while the later ones go to
  // the file. Finding the bridge check's line in the file shows that the redirection happens
  // before that check.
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
  // The directory no_dir is never created, so the file inside it cannot be opened.
  ProcessResult r = run({"--output", (dir_ / "no_dir" / "run.log").string()});
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(contains(r.err, "Failed to create output file")) << r.err;
}

// Whatever the program prints and cannot deliver is reported with the
// system's reason and a failing exit status, never a silent 0: a full
// device behind --output or standard output, a closed pipe (ended by
// SIGPIPE as any filter is, or, with SIGPIPE ignored, status 1).
TEST_F(Driver, LostOutputIsReportedAndFailsTheRun) {
  // want_signal is 0 when the program should exit by itself. Only then do status 1 and want_err
  // apply, since a child ended by SIGPIPE gets no chance to print a message.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdout_path;
    bool closed_pipe;
    bool ignore_sigpipe;
    int want_signal;
    const char* want_err;  // on standard error with status 1
  };
  const Case cases[] = {
      {"--output on a full device", {"--output", "/dev/full"}, "", false, false, 0,
       "varek: failed to write to the output file '/dev/full': No space left on device"},
      {"standard output on a full device", {}, "/dev/full", false, false, 0,
       "varek: failed to write to standard output: No space left on device"},
      {"closed pipe", {}, "", true, false, SIGPIPE, ""},
      {"closed pipe, SIGPIPE ignored", {}, "", true, true, 0,
       "varek: failed to write to standard output: Broken pipe"},
      // The listing is written apart from the log lines.
      {"--inits listing on a full device", {"--inits"}, "/dev/full", false, false, 0,
       "varek: failed to write to standard output: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are filled in here and not by run(), because the program to start may be the
    // shell. The environment names and the working directory that run() would set are therefore
    // repeated.
    ProcessOptions o;
    o.stdout_path = c.stdout_path;
    o.stdout_closed_pipe = c.closed_pipe;
    o.unset_env = {"VAREK_LOG", "NO_COLOR"};
    o.cwd = dir_.string();
    std::vector<std::string> args{"--json", graph_, "--dylib", VAREK_BRIDGE, "--max-frames", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string program = VAREK_CORE_BIN;
    // sh -c takes the first word after the script as $0 and the rest as "$@", so the driver's path
    // lands in $0 and its options follow. exec puts the driver in the shell's place, so the signal
    // and status seen below are the driver's own.
    if (c.ignore_sigpipe) {
      // A starter that ignores SIGPIPE passes that on through exec.
      args.insert(args.begin(), {"-c", "trap '' PIPE; exec \"$0\" \"$@\"", VAREK_CORE_BIN});
      program = "/bin/sh";
    }
    ProcessResult r = run_process(program, args, o);
    // `signal` is 0 after a normal exit, so this also catches a driver that dies from SIGPIPE when
    // it was started with the signal ignored.
    EXPECT_EQ(r.signal, c.want_signal) << r.err;
    if (c.want_signal != 0) continue;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.want_err)) << r.err;
  }
}

// A condition on a start node is never evaluated (start nodes are never
// released): the load warns, naming the node, and every instance runs.
TEST_F(Driver, ConditionOfAStartNodeIsWarnedAboutAndEveryInstanceRuns) {
  // Eight instances of "start" carry a condition that compares with 3, and "after" waits for all
  // eight. If the condition were applied, instances could be skipped and the count below would
  // fall short.
  std::string graph = write("start_cond.json", R"({"nodes": [
    {"name": "start", "factor": 8, "function": "noop", "args": [],
     "condition": {"function": "noop", "operation": "Eq", "value": "3", "value_type": "i32", "args": []}},
    {"name": "after", "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "start", "indexes": "0-7"}}]}]})");
  ProcessOptions o;
  o.set_env = {"NO_COLOR=1"};
  ProcessResult r = run({"--max-frames", "2", "--timing", "stats.txt"}, o, graph);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "WARN varek_core::graph_gen: Node 'start': the condition of the node is never evaluated"))
      << r.out;
  // Eight instances in each of two frames make 16 executions.
  EXPECT_TRUE(contains(slurp(dir_ / "stats.txt"), "Task 'start' - Workers: 1, Total Executions: 16\n"));
}

TEST_F(Driver, InitsPrintsTheGraphAndObjectsIntoTheOutputFile) {
  // The initialization "k" holds the number 7, and the node's argument refers to it by name.
  std::string graph = write("inits.json", R"({
    "initializations": [{"name": "k", "args": [{"type": "i32", "value": "7"}]}],
    "nodes": [{"name": "a", "function": "noop", "args": [{"type": "i32", "value": "k"}]}]
  })");
  // The first run leaves out --inits and shows that the listing is printed only on request.
  ProcessResult plain = run({}, {}, graph);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(contains(plain.out, "Initialized Objects:"));

  fs::path log = dir_ / "inits.log";
  ProcessResult r = run({"--inits", "--output", log.string()}, {}, graph);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "Graph:")) << "the listing follows the redirection";
  std::string file = slurp(log);
  // Two Usize objects come before the graph's own, so "k" is listed at index 2 and not at 0.
  const std::string objects = "\nInitialized Objects:\n  0: [Usize(0)]\n  1: [Usize(1)]\n  2: [I32(7)]\n\n";
  // The positions are kept because the order matters as well: first the graph, then the objects.
  size_t listing = file.find("\nGraph:\n  0: \"a\" (1)\n");
  size_t objects_at = file.find(objects);
  ASSERT_NE(listing, std::string::npos) << file;
  ASSERT_NE(objects_at, std::string::npos) << file;
  EXPECT_LT(listing, objects_at);
  EXPECT_LT(objects_at, file.find("Strategy: multi-slot-batch (default)")) << "printed before the strategy check";
}

TEST_F(Driver, GraphLoadErrorsAreFatalWithTheLoaderMessage) {
  struct Case {
    std::string name, text;  // empty text: the file does not exist
    std::string detail;
  };
  // The details range from a missing file over broken JSON to a graph that parses but names an
  // unknown node. The two large factors are 2^32 and the largest 64-bit value, both far above the
  // limit of 1048576 named in the message.
  const Case cases[] = {
      {"absent.json", "", "Cannot open graph file '"},
      {"no_nodes.json", "{}", "missing field `nodes`"},
      {"syntax.json", "{\"nodes\": [", "line 1"},
      {"bad_pred.json",
       R"({"nodes": [{"name": "a", "function": "noop",
            "args": [{"type": "$res", "predecessor": {"name": "ghost", "indexes": "0"}}]}]})",
       "Unknown predecessor node 'ghost'"},
      // Counts that used to end in an allocation failure (signal 6).
      {"factor_2_32.json", R"({"nodes": [{"name": "a", "function": "noop", "factor": 4294967296, "args": []}]})",
       "Node 'a' has factor 4294967296; at most 1048576 is supported"},
      {"factor_u64_max.json",
       R"({"nodes": [{"name": "a", "function": "noop", "factor": 18446744073709551615, "args": []}]})",
       "Node 'a' has factor 18446744073709551615; at most 1048576 is supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without text is not written, so its path points to nothing; the others become files
    // in the fixture's directory.
    std::string path = c.text.empty() ? (dir_ / c.name).string() : write(c.name, c.text);
    ProcessResult r = run({}, {}, path);
    EXPECT_EQ(r.status, 101) << "a load failure is fatal, not a configuration exit (nor a crash)";
    EXPECT_TRUE(contains(r.err, "Failed to parse graph from JSON file")) << r.err;
    EXPECT_TRUE(contains(r.err, c.detail)) << r.err;
    // The strategy line comes after loading in a good run, so its absence shows that the program
    // stopped at the load.
    EXPECT_FALSE(contains(r.out, "Strategy:")) << "nothing after the load may run";
  }
}

TEST_F(Driver, ResolutionStrategyIsCheckedAfterLoadingAndBeforeThreads) {
  struct Case {
    std::string strategy;
    bool ok;
  };
  // The name must match exactly: other capitals, a shortened name and an empty string are all
  // refused.
  const Case cases[] = {{"multi-slot-batch", true}, {"Multi-Slot-Batch", false}, {"multi-slot", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.strategy + "'");
    // --inits prints its listing once the graph is loaded, which makes the order visible even when
    // the strategy is then refused.
    ProcessResult r = run({"--resolution-strategy", c.strategy, "--inits"});
    EXPECT_TRUE(contains(r.out, "Initialized Objects:")) << "the graph is loaded first";
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(contains(r.out, "Strategy: multi-slot-batch (default)"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Unknown resolution strategy '" + c.strategy + "'. Available: multi-slot-batch\n");
      EXPECT_FALSE(contains(r.out, "core allocation")) << "no scheduler may start";
    }
  }
  // A graph that does not load wins over a bad strategy.
  ProcessResult both = run({"--resolution-strategy", "nope"}, {}, (dir_ / "absent.json").string());
  // Both errors are present, and the status tells which one was met first: 101 for the load, where
  // a bad strategy would give 1.
  EXPECT_EQ(both.status, 101);
  EXPECT_TRUE(contains(both.err, "Failed to parse graph from JSON file")) << both.err;
  EXPECT_FALSE(contains(both.err, "Unknown resolution strategy"));
}

TEST_F(Driver, BuildErrorsExitWithConfigError) {
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  };
  // In the second case no slot count is given, and zero frames is reported as zero slots. The
  // third asks for a queue of the largest 64-bit size, which has to end in a message and not in a
  // failed allocation.
  const Case cases[] = {
      {{"--slots", "65", "--max-frames", "65"}, "concurrent slots (got 65)"},
      {{"--max-frames", "0"}, "slots must be >= 1 (got 0)"},
      // Sized by the option alone; refused before the queue is allocated.
      {{"--batch-queue-capacity", "18446744073709551615"}, "of memory is available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind("Config error: invalid config: ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, c.detail)) << r.err;
  }
}

TEST_F(Driver, SchedulerKindFollowsTheFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string kind_line, allocation_line;
  };
  // With --fifo and --custom together the kind is 0 and the ordinary allocation line is expected,
  // which is the rule that scheduler_kind follows.
  const Case cases[] = {
      {{}, "creating scheduler kind=1", " core allocation available_cores="},
      {{"--fifo"}, "creating scheduler kind=0", " core allocation available_cores="},
      {{"--custom"}, "creating scheduler kind=2", "custom scheduler core allocation"},
      {{"--fifo", "--custom"}, "creating scheduler kind=0", " core allocation available_cores="},
  };
  ProcessOptions plain;
  plain.set_env = {"NO_COLOR=1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = c.flags;
    args.push_back("--debug");
    ProcessResult r = run(args, plain);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.kind_line)) << r.out;
    EXPECT_TRUE(contains(r.out, c.allocation_line)) << r.out;
    // The last character of kind_line is the kind itself. For '2' the log must mention the custom
    // scheduler, and for 0 and 1 it must not.
    EXPECT_EQ(contains(r.out, "custom scheduler"), c.kind_line.back() == '2');
  }
}

TEST_F(Driver, RecordFilesAreNamedAfterTheTimingFile) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // relative to the working directory
  };
  const Case cases[] = {
      {{"--timing", "out/run1.stats.txt", "--record"}, {"out/run1.stats.txt", "out/run1_sched.csv"}},
      {{"--timing", "t.json", "--record"}, {"t.json", "t_sched.csv"}},
      {{"--record"}, {"scheduler_record.csv"}},
      {{"--timing", "only.txt"}, {"only.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Every case starts in an emptied directory, so files of the case before cannot be counted.
    // "out" is created in advance because a timing path in a missing directory ends the run.
    fs::path cwd = dir_ / "cwd";
    fs::remove_all(cwd);
    fs::create_directories(cwd / "out");
    ProcessOptions o;
    o.cwd = cwd.string();
    std::vector<std::string> args = c.args;
    for (const char* a : {"--max-frames", "3"}) args.push_back(a);
    ProcessResult r = run(args, o);
    ASSERT_EQ(r.status, 0) << r.err;

    // Collects each regular file below the working directory, so an unexpected extra file fails
    // the comparison just as a missing one does. Both lists are sorted because directory iteration
    // has no fixed order.
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(cwd))
      if (e.is_regular_file()) found.push_back(fs::relative(e.path(), cwd).string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    for (const auto& f : c.files) {
      std::string text = slurp(cwd / f);
      // Record files are told apart by name and must begin with the column header. Any other file
      // is the timing printout and must show the three frames.
      if (f.find("_sched.csv") != std::string::npos || f == "scheduler_record.csv") {
        EXPECT_EQ(text.rfind("slot,job_id,start_ns,end_ns,worker,task_id,index\n", 0), 0u) << f;
      } else {
        EXPECT_TRUE(contains(text, "Total Frames Processed: 3")) << f << ":\n" << text;
      }
    }
  }
}

TEST_F(Driver, TimingClockAndReport) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
  };
  const Case cases[] = {
      {{}, "Timing Method: Instant"},
      {{"--use-rdtsc"}, "Timing Method: RDTSC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    for (const char* a : {"--timing", "t.txt", "--report", "report.json", "--max-frames", "4"}) args.push_back(a);
    ProcessResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each case expects a different clock name, so a printout left over from the first case could
    // not satisfy the second.
    EXPECT_TRUE(contains(slurp(dir_ / "t.txt"), c.method));
    EXPECT_TRUE(contains(slurp(dir_ / "report.json"), "\"critical_path\""));
    // Both cases write the same report name; without the removal, the second could pass on the
    // report of the first.
    fs::remove(dir_ / "report.json");
  }
}

// The printout is written after all the work: a path that cannot take it
// ends the run before it starts, with the path and the system's reason.
TEST_F(Driver, UnwritableTimingFileEndsTheRunBeforeItStarts) {
  fs::create_directories(dir_ / "a_dir");
  struct Case {
    std::string path, reason;
  };
  // The first path is an existing directory and the second lies in a directory that does not
  // exist, so the system gives a different reason for each.
  const Case cases[] = {{(dir_ / "a_dir").string(), "Is a directory"},
                        {(dir_ / "missing" / "t.txt").string(), "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessResult r = run({"--timing", c.path, "--report", "report.json", "--max-frames", "3"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, "Unable to write file: '" + c.path + "': " + c.reason + "\n");
    EXPECT_FALSE(contains(r.out, "run summary")) << r.out;
    // The report was asked for too, and its absence is a further sign that the run never got to
    // its outputs.
    EXPECT_FALSE(fs::exists(dir_ / "report.json"));
  }
  // A writable path is checked without leaving a file behind before the run.
  ProcessResult ok = run({"--timing", "new.txt", "--max-frames", "2"});
  // The early check must not get in the way of the real printout, so a good path still ends up
  // with complete statistics.
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(contains(slurp(dir_ / "new.txt"), "Total Frames Processed: 2"));
}

// Timing observes whichever path the engine takes (frame programs, kept
// tasks, the scheduler): every instance of every frame is counted.
TEST_F(Driver, TimingCountsEveryInstanceOnEveryPath) {
  const fs::path graph = fs::path(VAREK_EXAMPLES_DIR) / "fanout.json";
  // The variants change the scheduler, the number of slots, the number of workers and the bulk
  // handling of fan-out. The expected counts are the same for all of them.
  const std::vector<std::vector<std::string>> variants = {
      {}, {"--custom"}, {"--slots", "3"}, {"--workers", "2"}, {"--no-fanout-bulk"}};
  for (const auto& v : variants) {
    SCOPED_TRACE(testing::PrintToString(v));
    std::vector<std::string> args = v;
    for (const char* a : {"--max-frames", "6", "--timing", "fan.txt"}) args.push_back(a);
    ProcessResult r = run(args, {}, graph.string());
    ASSERT_EQ(r.status, 0) << r.err;
    // 256 instances in each of 6 frames make the 1536 executions looked for below; an instance
    // that went uncounted on some path would lower the number.
    const std::string text = slurp(dir_ / "fan.txt");
    // fanout: a source, 256 instances in the middle, a sink.
    EXPECT_TRUE(contains(text, "Total Executions: 1536\n")) << text;
    EXPECT_TRUE(contains(text, "Total Frames Processed: 6\n")) << text;
  }
}

// The report comes from the timing history; asked for without it, the run
// says so instead of silently writing nothing.
TEST_F(Driver, ReportWithoutTimingIsAWarningAndNoFile) {
  ProcessOptions plain;
  plain.set_env = {"NO_COLOR=1"};
  ProcessResult r = run({"--report", "report.json", "--max-frames", "2"}, plain);
  // Leaving out --timing is not an error: the run finishes with status 0 and just warns.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "WARN")) << r.out;
  EXPECT_TRUE(contains(r.out, "no performance report written: --report needs --timing path=report.json")) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "report.json"));
}

// Receiver threads only exist for graphs with network input.
TEST_F(Driver, ReceiverThreadsIgnoredWithoutNetworkInput) {
  ProcessOptions plain;
  plain.set_env = {"NO_COLOR=1"};
  // Three receiver threads are requested, but the fixture's graph has no network_config, so the
  // logged count must be 0.
  ProcessResult r = run({"--receiver-threads", "3", "--record"}, plain);
  ASSERT_EQ(r.status, 0) << r.err;
  // The spaces on both sides make the match cover the whole field, so a longer number beginning
  // with 0 or a longer field name would not pass.
  EXPECT_TRUE(contains(r.out, " receiver_threads=0 ")) << r.out;
}

TEST_F(Driver, FinalStateSnapshot) {
  // With --dump-state the snapshot is written at the end of the run without any signal; the next
  // test covers snapshots taken on request.
  ProcessResult ok = run({"--dump-state", "state.json", "--max-frames", "3"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  std::string doc = slurp(dir_ / "state.json");
  EXPECT_TRUE(contains(doc, "\"frames_completed\": 3")) << doc;
  EXPECT_TRUE(contains(ok.out, "runtime state dumped")) << ok.out;
  EXPECT_FALSE(fs::exists(dir_ / "state.json.1")) << "the final snapshot carries no number";

  // A snapshot that cannot be written costs nothing else.
  const std::string bad = (dir_ / "no_dir" / "state.json").string();
  ProcessResult failed = run({"--dump-state", bad, "--max-frames", "3", "--timing", "t.txt"});
  EXPECT_EQ(failed.status, 0);
  // Checks the start of the message only and leaves the system's reason open. Status 0 and the
  // complete timing file show that the failed snapshot did not disturb the rest.
  EXPECT_EQ(failed.err.rfind("state dump to " + bad + " failed: ", 0), 0u) << failed.err;
  EXPECT_TRUE(contains(slurp(dir_ / "t.txt"), "Total Frames Processed: 3"));
}

// SIGUSR1 asks a live run for a numbered snapshot, and only with --dump-state;
// otherwise the signal keeps its default action and ends the process.
TEST_F(Driver, Sigusr1WhileTheRunIsLive) {
  struct Case {
    bool dump_state;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.dump_state ? "with --dump-state" : "without --dump-state");
    // The second case expects that no snapshot exists, so the one written by the first has to be
    // removed.
    fs::remove(dir_ / "snap.json.1");
    // The frame count is far beyond what the test needs, so the child is still at work when the
    // signal arrives.
    std::vector<std::string> args{"--json", graph_, "--dylib", VAREK_BRIDGE, "--max-frames", "1000000000",
                                  "--max-runtime", "60"};
    if (c.dump_state) {
      args.push_back("--dump-state");
      args.push_back("snap.json");
    }
    ProcessOptions o;
    o.cwd = dir_.string();
    // Lets the slot management lines through at info level, because the wait below looks for one
    // of them. Being in set_env, both values also replace inherited ones.
    o.set_env = {"VAREK_LOG=varek_core::slot_management=info", "NO_COLOR=1"};
    // A Child and not run(), since the test needs the process id and the output while the program
    // is still running.
    varek_test::Child child(VAREK_CORE_BIN, args, o);
    // Frames completing means the run (and any watcher) has started.
    ASSERT_TRUE(child.wait_for_output("slot completed frame", 60)) << child.out_so_far();
    ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
    if (c.dump_state) {
      // The file exists from the moment it is opened; the announcement comes
      // after it was written and closed, so only then may the run be killed.
      const bool announced = child.wait_for_error("[varek] state snapshot written to snap.json.1\n", 60);
      ::kill(child.pid(), SIGKILL);
      ProcessResult r = child.wait();
      ASSERT_TRUE(announced) << r.err;
      const std::string doc = slurp(dir_ / "snap.json.1");
      EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
      EXPECT_TRUE(contains(doc, "\"slot_data\"")) << doc;
    } else {
      // Nothing kills the child in this case; wait() returns because the signal itself ended the
      // process, which gives 128 plus its number.
      ProcessResult r = child.wait();
      EXPECT_EQ(r.status, 128 + SIGUSR1);
      EXPECT_FALSE(fs::exists(dir_ / "snap.json.1"));
    }
  }
}

#ifdef VAREK_TRAFFICGEN
// Frames assembled from datagrams: the program waits on its ports, the
// traffic generator sends every frame, and the run ends once all are done.
TEST_F(Driver, NetworkFramesFromTheTrafficGenerator) {
  const int frames = 5;
  for (const char* kind : {"--fifo", "--custom", "--slots"}) {
    SCOPED_TRACE(kind);
    // Two ports in a row are needed because the graph opens two sockets from start_port on, and
    // the generator is told to use two ports as well.
    int port = varek_test::free_port_pair(40000, 20000);
    ASSERT_GT(port, 0);
    // Eight instances of "body" match the eight packets of a frame, and "sink" waits for all of
    // them. Socket count, packet length and packets per frame must agree with the options passed
    // to the generator below.
    std::string graph = write("net.json", R"({
      "nodes": [
        {"name": "body", "factor": 8, "function": "packet_body",
         "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
        {"name": "sink", "function": "noop",
         "args": [{"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-7"}}]}
      ],
      "network_config": {
        "socket_type": "udp", "address": "127.0.0.1", "start_port": )" + std::to_string(port) + R"(,
        "num_sockets": 2, "packet_length": 256, "frame_packets": 8, "buffer_depth": 8,
        "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
        "index_function": {"function": "packet_index", "args": []}
      }
    })");
    // Enough slots for every frame: the sender does not wait for the run.
    std::vector<std::string> args{"--json", graph, "--dylib", VAREK_BRIDGE, "--max-frames", std::to_string(frames),
                                  "--slots", std::to_string(frames)};
    // "--slots" stands for the run without a scheduler flag. The option is already in the list
    // with its value, so it is not added again.
    if (std::string(kind) != "--slots") args.push_back(kind);
    ProcessOptions o;
    o.cwd = dir_.string();
    o.set_env = {"NO_COLOR=1"};
    varek_test::Child child(VAREK_CORE_BIN, args, o);
    // The generator may start only after the ports are bound; datagrams sent earlier would be lost
    // and their frames would never be complete.
    ASSERT_TRUE(child.wait_for_output("bound UDP sockets", 60)) << child.out_so_far();
    // Five frames of eight packets make 40 datagrams, spread over the two ports.
    ProcessResult sent = run_process(VAREK_TRAFFICGEN, {"--port", std::to_string(port), "--ports", "2",
                                                        "--packet-size", "256", "--frame-packets", "8", "--frames",
                                                        std::to_string(frames), "--quiet"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ProcessResult r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "all frames received")) << r.out;
    EXPECT_FALSE(contains(r.out, "frame dropped")) << r.out;
  }
}
#endif

// Every example graph completes through the program with each scheduler kind
// and the frame count shows up in the statistics.
TEST_F(Driver, ExampleGraphsRunWithEverySchedulerKind) {
  std::vector<fs::path> graphs;
  for (const auto& e : fs::directory_iterator(VAREK_EXAMPLES_DIR))
    if (e.path().extension() == ".json") graphs.push_back(e.path());
  // Directory order is not fixed; sorting gives the same sequence of graphs on every run.
  std::sort(graphs.begin(), graphs.end());
  // An empty directory would otherwise let the test pass without running anything.
  ASSERT_FALSE(graphs.empty());
  const std::vector<std::vector<std::string>> variants = {
      {"--fifo"},
      {"--slots", "4"},
      {"--custom", "--slots", "4"},
      {"--custom", "--slots", "3", "--coalesce-barriers", "--inline-continuation"},
      {"--custom", "--slot-priority", "--slots", "2", "--no-fanout-bulk"},
  };
  for (const auto& g : graphs) {
    for (const auto& v : variants) {
      SCOPED_TRACE(g.filename().string() + " " + testing::PrintToString(v));
      std::vector<std::string> args = v;
      for (const char* a : {"--max-frames", "25", "--timing", "stats.txt"}) args.push_back(a);
      ProcessOptions o;
      // Half the default limit. A run that hangs is killed after 60 seconds and then fails the
      // status check with 137.
      o.timeout_s = 60;
      ProcessResult r = run(args, o, g.string());
      ASSERT_EQ(r.status, 0) << r.err;
      // A status of 0 is not enough here: the program must also have written nothing to standard
      // error.
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_TRUE(contains(slurp(dir_ / "stats.txt"), "Total Frames Processed: 25"));
    }
  }
}

// One timed, recorded run: the printout, the report, the records and the final
// snapshot must agree with each other and with the run that produced them.
TEST_F(Driver, OutputsOfATimedRunAgree) {
  const fs::path graph = fs::path(VAREK_EXAMPLES_DIR) / "mimo.json";
  const auto doc = nlohmann::json::parse(slurp(graph));
  // Ten frames less two for warm-up leave eight. The report is checked against these eight, while
  // the records and the state snapshot are checked against all ten.
  const uint64_t frames = 10, excluded = 2, steady = frames - excluded;
  // Fan-out bulk tasks are not timed one by one; without them every instance is.
  ProcessResult r = run({"--custom", "--slots", "2", "--max-frames", "10", "--exclude-frames", "2",
                         "--no-fanout-bulk", "--timing", "t.txt", "--report", "report.json", "--record",
                         "--dump-state", "state.json"},
                        {}, graph.string());
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string stats = slurp(dir_ / "t.txt");
  EXPECT_TRUE(contains(stats, "Total Frames Processed: 10")) << stats;
  EXPECT_TRUE(contains(stats, "Excluded Frames (warm-up): 2 (Steady-state: 8 frames)")) << stats;

  const auto report = nlohmann::json::parse(slurp(dir_ / "report.json"));
  EXPECT_EQ(report["summary"]["total_frames"], steady);
  uint64_t tasks_per_frame = 0;
  // Adds up the factors to get the tasks of one frame, and checks every node of the graph against
  // its entry in the report. A node with factor 4 must show 4 * 8 = 32 invocations.
  for (const auto& node : doc["nodes"]) {
    const std::string name = node["name"];
    const uint64_t factor = node["factor"];
    tasks_per_frame += factor;
    auto it = std::find_if(report["per_node"].begin(), report["per_node"].end(),
                           [&](const nlohmann::json& n) { return n["name"] == name; });
    // Has to be an assertion, because the lines after it dereference the iterator.
    ASSERT_NE(it, report["per_node"].end()) << name;
    EXPECT_EQ((*it)["invocations"], factor * steady) << name;
    EXPECT_EQ((*it)["factor"], factor) << name;
  }

  // Scheduler rows carry the node id; task-start rows 65535 - 3 * node id.
  std::ifstream csv(dir_ / "t_sched.csv");  // named after the timing file
  std::string line;
  // Takes the header line off first, so that the loop below sees data rows only.
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  const uint64_t nodes = doc["nodes"].size();
  uint64_t scheduler_rows = 0, start_rows_of_later_nodes = 0;
  while (std::getline(csv, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
    // Guards the access to cols[5] and makes sure that no row has lost or gained a column.
    ASSERT_EQ(cols.size(), 7u) << line;
    const uint64_t task_id = std::stoull(cols[5]);
    // Ids below the node count are scheduler rows. Start rows count down from 65535 in steps of
    // three: node 1 has 65532 and node 2 has 65529.
    if (task_id < nodes) ++scheduler_rows;
    for (uint64_t n = 1; n < nodes; ++n)
      if (task_id == 65535 - 3 * n) ++start_rows_of_later_nodes;
  }
  // Each instance has one scheduler row per frame, and the warm-up frames are included, so the
  // factor is all ten frames and not the steady eight.
  EXPECT_EQ(scheduler_rows, tasks_per_frame * frames);
  // The loop above starts at node 1, so the instances of node 0 are taken off the expected total.
  EXPECT_EQ(start_rows_of_later_nodes, (tasks_per_frame - doc["nodes"][0]["factor"].get<uint64_t>()) * frames);

  const auto state = nlohmann::json::parse(slurp(dir_ / "state.json"));
  EXPECT_EQ(state["progress"]["frames_completed"], frames);
  EXPECT_EQ(state["config"]["max_frames"], frames);
  // The snapshot lists as many slots as --slots asked for, even though the run is over.
  EXPECT_EQ(state["slots"].size(), 2u);
  EXPECT_EQ(state["graph"]["nodes"], nodes);
}

}  // namespace
