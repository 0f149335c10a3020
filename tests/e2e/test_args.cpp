// Option parsing, scheduler kind, output naming and the bridge word helpers,
// exercised in-process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/bridge_check.hpp"
#include "app/record_paths.hpp"

namespace varek_core::app {
namespace {

// Puts the program name and the two required options in front, so a test lists just the options it
// is about. Cases that leave out a required option spell out the whole argv instead.
std::vector<std::string> cmd(std::vector<std::string> extra) {
  std::vector<std::string> v{"varek-core", "--json", "g.json", "--dylib", "b.so"};
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

// Fails the test when parsing yields an exit status, but still returns a default Args so the
// caller's checks can go on without std::get throwing.
Args parse_ok(std::vector<std::string> extra) {
  auto out = parse_args(cmd(std::move(extra)));
  EXPECT_TRUE(std::holds_alternative<Args>(out));
  return std::holds_alternative<Args>(out) ? std::get<Args>(out) : Args{};
}

struct Refusal {
  int status = -1;
  std::string err;
};

// Parses a command line that should end in an exit status, and captures both streams so that help,
// version and error text stay out of the test log. Standard error is kept for checks on the
// message; standard output is read just to end its capture. If parsing succeeds after all, the
// status stays -1, which matches neither 0 nor 2.
Refusal parse_refusal(std::vector<std::string> argv) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto out = parse_args(argv);
  Refusal r;
  r.err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::holds_alternative<int>(out));
  r.status = std::holds_alternative<int>(out) ? std::get<int>(out) : -1;
  return r;
}

int parse_status(std::vector<std::string> argv) { return parse_refusal(std::move(argv)).status; }

TEST(Args, DefaultsWhenOnlyRequiredOptionsGiven) {
  Args a = parse_ok({});
  EXPECT_EQ(a.json, "g.json");
  EXPECT_EQ(a.dylib, "b.so");
  EXPECT_EQ(a.workers, 1u);
  EXPECT_EQ(a.core_offset, 1u);
  EXPECT_EQ(a.max_frames, 1u);
  EXPECT_EQ(a.output, "stdout");
  EXPECT_EQ(a.batch_queue_capacity, 65536u);
  EXPECT_EQ(a.socket_recv_buf_bytes, 16777216u);
  EXPECT_EQ(a.spin_wait_yield_iters, 256u);
  EXPECT_EQ(a.resolution_strategy, "multi-slot-batch");
  EXPECT_FALSE(a.timing || a.dump_state || a.report || a.record_frame);
}

// Each old spelling lands in the same field as the current one.
TEST(Args, HiddenAliasesSetTheSameFields) {
  // The accessor lets one loop read a different field for each option. An alias and its current
  // spelling share the same accessor, so they pass only if both set that field.
  struct Case {
    std::string option;
    std::function<uint64_t(const Args&)> field;
  };
  const Case cases[] = {
      {"--max-streams", [](const Args& a) { return a.max_frames; }},
      {"--max-frames", [](const Args& a) { return a.max_frames; }},
      {"--record-stream", [](const Args& a) { return a.record_frame.value_or(0); }},
      {"--record-frame", [](const Args& a) { return a.record_frame.value_or(0); }},
      {"--exclude-streams", [](const Args& a) { return a.exclude_frames; }},
      {"--exclude-frames", [](const Args& a) { return a.exclude_frames; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Checks both ways of giving a value, as a separate argument and after '='. The two numbers
    // differ, so each form has to deliver its own value.
    EXPECT_EQ(c.field(parse_ok({c.option, "5"})), 5u);
    EXPECT_EQ(c.field(parse_ok({c.option + "=7"})), 7u);
  }
}

TEST(Args, ValuesOfEveryKindAreParsed) {
  // The two large numbers are the maxima of 32 and 64 bits, so a field that is too narrow would
  // show up here. --timing and --record-frame use the separate form and --output the '=' form.
  Args a = parse_ok({"--workers", "8", "--spin-iterations", "4294967295", "--spin-wait-park-ns", "18446744073709551615",
                     "--timing", "out/t.txt", "--record-frame", "0", "--fifo", "--inline-continuation",
                     "--output=run.log"});
  EXPECT_EQ(a.workers, 8u);
  EXPECT_EQ(a.spin_iterations, 4294967295u);
  EXPECT_EQ(a.spin_wait_park_ns, 18446744073709551615ull);
  EXPECT_EQ(a.timing, "out/t.txt");
  EXPECT_EQ(a.record_frame, 0u);  // present even though zero
  EXPECT_TRUE(a.fifo);
  EXPECT_TRUE(a.inline_continuation);
  EXPECT_FALSE(a.custom);
  EXPECT_EQ(a.output, "run.log");
}

TEST(Args, TraceFileAndItsFrameCount) {
  // Without the option the trace file is absent, yet the frame count already has its default of
  // 1000.
  Args plain = parse_ok({});
  EXPECT_FALSE(plain.trace);
  EXPECT_EQ(plain.trace_frames, 1000u);
  Args a = parse_ok({"--trace", "out/trace.json", "--trace-frames", "25"});
  EXPECT_EQ(a.trace, "out/trace.json");
  EXPECT_EQ(a.trace_frames, 25u);
  EXPECT_EQ(parse_status(cmd({"--trace"})), 2);  // the file is required
  EXPECT_EQ(parse_status(cmd({"--trace-frames", "-1"})), 2);
}

TEST(Args, CommandLineErrorsExitTwoAndHelpVersionExitZero) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  const Case cases[] = {
      {{"varek-core", "--dylib", "b.so"}, false},           // --json missing
      {{"varek-core", "--json", "g.json"}, false},          // --dylib missing
      {cmd({"--workers", "-1"}), false},                    // would wrap to 2^64-1
      {cmd({"--max-streams", "-3"}), false},                // the alias is checked too
      {cmd({"--max-frames", "2", "--max-streams", "3"}), false},  // one option, given twice
      {cmd({"--spin-iterations", "4294967296"}), false},    // u32 overflow
      {cmd({"--workers", "many"}), false},
      {cmd({"--fifo=maybe"}), false},
      {cmd({"--no-such-option"}), false},
      {cmd({"-w", "2"}), false},                            // long options only
      {cmd({"--dot"}), false},                              // the file is required
      {cmd({"--progress=maybe"}), false},
      {cmd({"--no-progress=yes please"}), false},
      {{"varek-core", "--help"}, true},
      {{"varek-core", "--version"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    // --help and --version also end parsing with a status, but with 0; a refused command line
    // gives 2. That is why both kinds go through the same helper.
    EXPECT_EQ(parse_status(c.argv), c.ok ? 0 : 2);
  }
}

// Every numeric option takes values up to the largest of its type and
// refuses anything beyond it (the parser alone would saturate a 64-bit count
// at its largest value), as well as negative values written with leading
// space. The refusal names the option.
TEST(Args, NumericOptionsRefuseValuesBeyondTheirType) {
  // Kept as text because the values one past the maximum do not fit the type they are meant to
  // overflow.
  const std::string u64_max = "18446744073709551615", u32_max = "4294967295";
  struct Case {
    std::string option;
    std::string max;
    std::string past_max;
  };
  std::vector<Case> cases;
  for (const char* o : {"--workers", "--core-offset", "--system-threads", "--receiver-threads", "--max-runtime",
                        "--slots", "--max-frames", "--max-streams", "--record-frame", "--batching-size",
                        "--batching-limit", "--exclude-frames", "--batch-queue-capacity", "--sched-flush-threshold",
                        "--socket-recv-buf-bytes", "--recv-pool-size", "--spin-wait-park-ns"})
    cases.push_back({o, u64_max, "18446744073709551616"});
  // These options are 32 bits wide, so 4294967296, one past their maximum, must be refused
  // although a 64-bit parse accepts it.
  for (const char* o : {"--spin-iterations", "--spin-wait-spin-iters", "--spin-wait-yield-iters"})
    cases.push_back({o, u32_max, "4294967296"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // The largest value itself must parse; parse_ok reports the failure, so its result is not
    // needed here.
    parse_ok({c.option, c.max});
    // Besides one past the maximum, the list has 2^64 + 1, 2^64 written in hexadecimal, a number
    // of 23 digits, and -1 behind a space. The same list serves the 32-bit options, for which all
    // of these are out of range too.
    for (const std::string& bad : {c.past_max, std::string("18446744073709551617"), std::string("0x10000000000000000"),
                                   std::string("99999999999999999999999"), std::string(" -1")}) {
      SCOPED_TRACE(bad);
      const Refusal r = parse_refusal(cmd({c.option, bad}));
      EXPECT_EQ(r.status, 2);
      // Aliases are reported under the option they stand for.
      const std::string shown = c.option == "--max-streams" ? "--max-frames" : c.option;
      EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    }
  }
  EXPECT_NE(parse_refusal(cmd({"--max-frames", "18446744073709551616"})).err.find("too large"), std::string::npos);
  // Checks that the maximum arrives unchanged through the '=' form, since the loop above only
  // checks that it is accepted.
  EXPECT_EQ(parse_ok({"--max-frames=" + u64_max}).max_frames, 18446744073709551615ull);
}

TEST(Args, DotFile) {
  EXPECT_FALSE(parse_ok({}).dot);
  EXPECT_EQ(parse_ok({"--dot", "out/g.dot"}).dot, "out/g.dot");
  EXPECT_EQ(parse_ok({"--dot=g.dot"}).dot, "g.dot");
}

// --no-progress wins over --progress, in either order; with neither, the line
// needs a terminal on stderr and the log on stdout.
TEST(Args, ProgressLineWhenForcedOrOnATerminal) {
  // The two results are what show_progress returns when its second argument, the terminal flag, is
  // true and when it is false. A forced line has true in both, a suppressed one false in both.
  struct Case {
    std::vector<std::string> extra;
    bool on_terminal, on_pipe;
  };
  const Case cases[] = {
      {{}, true, false},
      {{"--progress"}, true, true},
      {{"--no-progress"}, false, false},
      {{"--progress", "--no-progress"}, false, false},
      {{"--no-progress", "--progress"}, false, false},
      {{"--output", "run.log"}, false, false},
      {{"--output", "run.log", "--progress"}, true, true},
      {{"--output", "stdout"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    // Parsed once and asked twice, because the terminal state is passed in and is not part of the
    // parsed options.
    const Args a = parse_ok(c.extra);
    EXPECT_EQ(show_progress(a, true), c.on_terminal);
    EXPECT_EQ(show_progress(a, false), c.on_pipe);
  }
}

TEST(Args, SchedulerKindFifoWinsOverCustom) {
  struct Case {
    bool fifo, custom;
    uint8_t kind;
  };
  // Goes through all four flag combinations. With both flags set the result is 0, the same as for
  // --fifo alone.
  for (const Case c : {Case{false, false, 1}, Case{true, false, 0}, Case{false, true, 2}, Case{true, true, 0}}) {
    Args a;
    a.fifo = c.fifo;
    a.custom = c.custom;
    EXPECT_EQ(scheduler_kind(a), c.kind) << "fifo=" << c.fifo << " custom=" << c.custom;
  }
}

TEST(RecordPaths, SchedulerRecordFileFollowsTheTimingFile) {
  // `base` is the file name without its directories, and `records` is the path for the scheduler's
  // records. For out/run1.stats.txt the name is cut at its first dot to run1, and the directory is
  // put back: out/run1_sched.csv.
  struct Case {
    std::optional<std::string> timing;
    std::string base, records;
  };
  const Case cases[] = {
      {"out/run1.stats.txt", "run1.stats.txt", "out/run1_sched.csv"},  // stem stops at the first '.'
      {"t.json", "t.json", "t_sched.csv"},                             // bare name: current directory
      {"/tmp/a/b/plain", "plain", "/tmp/a/b/plain_sched.csv"},
      {"/x.txt", "x.txt", "/x_sched.csv"},
      {"./dir.v2/r.txt", "r.txt", "./dir.v2/r_sched.csv"},             // dots in directories are kept
      {std::nullopt, "", "scheduler_record.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timing.value_or("<none>"));
    // With no timing file there is no name to take apart, so only the fixed record name is
    // checked.
    if (c.timing) {
      EXPECT_EQ(timing_base_name(*c.timing), c.base);
    }
    EXPECT_EQ(sched_record_path(c.timing), c.records);
  }
}

TEST(BridgeWord, VersionTextAndExpectedWord) {
  // An empty `version` means the text must be refused. Text after the minor number does not
  // matter, so "3.14.0rc1+" gives 3 and 14, but "3" alone lacks a minor number.
  struct Case {
    std::string text;
    std::optional<std::pair<uint32_t, uint32_t>> version;
  };
  const Case cases[] = {
      {"3.11.7 (main, Dec  8 2023) [GCC 12.2.0]", std::pair{3u, 11u}},
      {"3.14.0rc1+", std::pair{3u, 14u}},
      {"3.9", std::pair{3u, 9u}},
      {"3", std::nullopt},
      {"x3.11", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_python_version(c.text);
    // An assertion rather than an expectation, so the reads of c.version below happen only when
    // both sides hold a value.
    ASSERT_EQ(v.has_value(), c.version.has_value());
    if (v) {
      EXPECT_EQ(v->major, c.version->first);
      EXPECT_EQ(v->minor, c.version->second);
    }
  }
  // The major number fills the top byte and the minor number the next one: 3 and 14 give 03 and
  // 0E, with the low 16 bits zero.
  EXPECT_EQ(expected_abi_word({3, 14}), 0x030E0000u);
}

}  // namespace
}  // namespace varek_core::app
