// The printout and the report computed from running aggregates, against a
// plain computation over every sample (sort, sum, divide), on random
// histories; and the aggregated collector, fed frames out of sequence order,
// against the collector that keeps every frame.

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "telemetry/time_buffer/format.hpp"
#include "telemetry/time_buffer/report.hpp"
#include "telemetry/time_buffer/summary.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"
#include "timing_fixture.hpp"

namespace {

using namespace timing_fixture;
using nlohmann::json;
using varek_core::telemetry::build_json_report_value;
using varek_core::telemetry::format_duration;
using varek_core::telemetry::KeyCounts;
using varek_core::telemetry::round_k;
using varek_core::telemetry::Spread;
using varek_core::telemetry::TimeBufferManager;
using varek_core::telemetry::TimingOptions;

// ---- The plain computation, straight from the printout's definitions ----

struct Plain {
  int64_t total = 0, avg = 0, std = 0, min = 0, max = 0;
};

Plain plain(const std::vector<int64_t>& xs) {
  Plain p;
  if (xs.empty()) return p;
  for (int64_t x : xs) p.total += x;
  p.avg = static_cast<int64_t>(static_cast<uint64_t>(p.total) / xs.size());
  double acc = 0;
  for (int64_t x : xs) {
    const double d = static_cast<double>(x) - static_cast<double>(p.avg);
    acc += d * d;
  }
  p.std = static_cast<int64_t>(std::sqrt(acc / static_cast<double>(xs.size())));
  p.min = *std::min_element(xs.begin(), xs.end());
  p.max = *std::max_element(xs.begin(), xs.end());
  return p;
}

std::string d4(int64_t ns) { return format_duration(Duration{ns}); }

// The frame sequence: slot 0's frames in completion order, then slot 1's, ...
std::vector<Frame> sequence(const std::vector<Frame>& finished, size_t worker_slots) {
  std::vector<Frame> seq;
  for (size_t s = 0; s < worker_slots; ++s)
    for (const Frame& f : finished)
      if (f.slot == s) seq.push_back(f);
  return seq;
}

std::string plain_stats(const std::vector<Frame>& finished, size_t slots, size_t system, uint64_t exclude) {
  const size_t w = slots - system;
  const std::vector<Frame> seq = sequence(finished, w);
  const uint64_t f = seq.size();
  const uint64_t e = std::min<uint64_t>(exclude, f);
  std::string out = fmt::format(
      "Time Statistics for t\nTotal Slots: {}\nTiming Method: Instant\nWorker Slots: 0..{}, System Thread Slots: "
      "{}..{}\n****************\nAggregated Statistics (All Slots):\n  Total Frames Processed: {}\n  Frames per "
      "Slot: ",
      slots, w, w, slots, f);
  for (size_t s = 0; s < w; ++s) {
    const auto n = std::count_if(finished.begin(), finished.end(), [&](const Frame& fr) { return fr.slot == s; });
    out += fmt::format("{}Slot {}: {}", s ? ", " : "", s, n);
  }
  out += "\n";
  struct Agg {
    std::vector<int64_t> xs;
    std::map<uint64_t, std::pair<uint64_t, int64_t>> workers;
  };
  std::map<std::string, Agg> tasks;
  if (f > 0) {
    if (e > 0) out += fmt::format("  Excluded Frames (warm-up): {} (Steady-state: {} frames)\n", e, f - e);
    std::vector<int64_t> all, steady;
    int64_t compute = 0;
    for (uint64_t i = 0; i < f; ++i) {
      all.push_back(seq[i].total_ns);
      if (i < e) continue;
      steady.push_back(seq[i].total_ns);
      for (const Task& t : seq[i].tasks) {
        tasks[t.name].xs.push_back(t.ns);
        auto& [c, tot] = tasks[t.name].workers[t.worker];
        ++c;
        tot += t.ns;
        compute += t.ns;
      }
    }
    const Plain a = plain(all), s = plain(steady);
    out += fmt::format("  Total Runtime: {}\n  Avg Time Per Frame: {} (std: {})\n  Min/Max Per Frame: {} / {}\n",
                       d4(a.total), d4(s.avg), d4(s.std), d4(steady.empty() ? a.min : s.min),
                       d4(steady.empty() ? a.max : s.max));
    out += fmt::format("  Total Compute Time: {}\n  Avg Compute Time Per Frame: {}\n", d4(compute),
                       d4(compute / static_cast<int64_t>(steady.empty() ? f : f - e)));
  }
  out += "****************\nPer-Task Analysis (Aggregated):\n";
  for (const auto& [name, agg] : tasks) {
    const Plain p = plain(agg.xs);
    out += fmt::format("  ****************\n  Task '{}' - Workers: {}, Total Executions: {}\n", name, agg.workers.size(),
                       agg.xs.size());
    out += fmt::format("    Timing - Avg/Frame: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}\n",
                       d4(p.total / static_cast<int64_t>(f - e)), d4(p.avg), d4(p.std), d4(p.min), d4(p.max),
                       d4(p.total));
    out += "    Worker Summary: ";
    bool first = true;
    for (const auto& [worker, ct] : agg.workers) {
      out += fmt::format("{}{}: {} ({:.1f}%) - {}", first ? "" : ", ",
                         worker == kRt ? std::string("runtime") : fmt::format("W-{}", worker), ct.first,
                         static_cast<double>(ct.first) / static_cast<double>(agg.xs.size()) * 100.0, d4(ct.second));
      first = false;
    }
    out += "\n";
  }
  std::string system_block;
  for (size_t s = w; s < slots; ++s) {
    std::map<std::string, std::vector<int64_t>> names;
    for (const Frame& fr : finished)
      if (fr.slot == s)
        for (const Task& t : fr.tasks) names[t.name].push_back(t.ns);
    if (names.empty()) continue;
    system_block += fmt::format("  Resolution Thread {} (Slot {}):\n", s - w, s);
    for (const auto& [name, xs] : names) {
      const Plain p = plain(xs);
      system_block += fmt::format("    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}\n", name,
                                  xs.size(), d4(p.avg), d4(p.std), d4(p.min), d4(p.max), d4(p.total));
    }
  }
  if (!system_block.empty())
    out += fmt::format("****************\nSystem Thread Tasks (Slots {}..{}):\n", w, slots) + system_block;
  return out;
}

// sorted[min(n-1, round(q (n-1)))] of the samples in µs.
double plain_percentile(std::vector<int64_t> ns, double q) {
  std::sort(ns.begin(), ns.end());
  const auto i = static_cast<size_t>(std::round(q * static_cast<double>(ns.size() - 1)));
  return static_cast<double>(ns[std::min(ns.size() - 1, i)]) / 1000.0;
}

// ---- Random histories ----

std::vector<Frame> random_frames(std::mt19937_64& rng, size_t worker_slots, size_t system_slots, size_t frames) {
  const std::vector<std::string> names = {"a", "b", "node_c", "Preparation", "z"};
  const std::vector<uint64_t> workers = {0, 2, 3, kRt};
  std::vector<Frame> out;
  for (size_t k = 0; k < frames; ++k) {
    Frame f;
    f.slot = rng() % worker_slots;
    // Mostly short, sometimes long, sometimes an exact tie.
    f.total_ns = static_cast<int64_t>(rng() % 4 == 0 ? 1'000'000 : 1'000 + rng() % 900'000);
    const size_t n = rng() % 6;
    for (size_t t = 0; t < n; ++t)
      f.tasks.push_back(Task{names[rng() % names.size()], workers[rng() % workers.size()],
                             static_cast<int64_t>(rng() % 3 == 0 ? 5 + 10 * (rng() % 50) : rng() % 200'000)});
    out.push_back(std::move(f));
  }
  for (size_t s = 0; s < system_slots; ++s) {
    Frame f{worker_slots + s, 50'000, {}};
    const size_t n = rng() % 5;
    for (size_t t = 0; t < n; ++t) f.tasks.push_back(Task{rng() % 2 ? "Slot Check" : "Batch Resolution", kRt,
                                                                static_cast<int64_t>(rng() % 20'000)});
    out.push_back(std::move(f));
  }
  return out;
}

TEST(TimingSummary, PrintoutAndReportEqualThePlainComputationOnRandomHistories) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    const size_t w = 1 + rng() % 3, system = rng() % 3;
    const size_t slots = w + system;
    const std::vector<Frame> frames = random_frames(rng, w, system, rng() % 40);
    const uint64_t exclude = rng() % 4 == 0 ? 0 : rng() % 12;
    const TimeBuffer b = make_buffer(slots, system, frames);
    ASSERT_EQ(b.stats_text("t", exclude), plain_stats(frames, slots, system, exclude)) << "round " << round;

    // The report's figures.
    const std::vector<Frame> seq = sequence(frames, w);
    const uint64_t e = std::min<uint64_t>(exclude, seq.size());
    const auto doc = build_json_report_value(b, {{"a", {"b"}}, {"b", {"z"}}, {"z", {}}}, exclude);
    ASSERT_EQ(doc.has_value(), seq.size() > e) << "round " << round;
    if (!doc) continue;
    std::vector<int64_t> lat;
    std::map<std::string, std::vector<int64_t>> samples;
    std::map<uint64_t, int64_t> busy;
    for (size_t i = e; i < seq.size(); ++i) {
      lat.push_back(seq[i].total_ns);
      for (const Task& t : seq[i].tasks) {
        samples[t.name].push_back(t.ns);
        if (t.worker != kRt) busy[t.worker] += t.ns;
      }
    }
    int64_t sum_l = 0;
    for (int64_t l : lat) sum_l += l;
    const double sum_us = static_cast<double>(sum_l) / 1000.0;
    const json& s = (*doc)["summary"];
    EXPECT_EQ(s["total_frames"], lat.size());
    EXPECT_EQ(s["avg_latency_us"], round_k(sum_us / static_cast<double>(lat.size()), 2)) << round;
    EXPECT_EQ(s["p50_latency_us"], round_k(plain_percentile(lat, 0.5), 2)) << round;
    EXPECT_EQ(s["p99_latency_us"], round_k(plain_percentile(lat, 0.99), 2)) << round;
    const uint64_t k = busy.empty() ? 1 : busy.rbegin()->first + 1;
    for (const json& node : (*doc)["per_node"]) {
      const std::vector<int64_t>& xs = samples.at(node["name"]);
      int64_t total = 0;
      for (int64_t x : xs) total += x;
      const double total_us = static_cast<double>(total) / 1000.0;
      EXPECT_EQ(node["invocations"], xs.size());
      EXPECT_EQ(node["total_exec_us"], round_k(total_us, 2));
      EXPECT_EQ(node["mean_exec_us"], round_k(total_us / static_cast<double>(xs.size()), 2));
      EXPECT_EQ(node["p99_exec_us"], round_k(plain_percentile(xs, 0.99), 2)) << node.dump();
      EXPECT_EQ(node["pct_of_total"], round_k(total_us / (static_cast<double>(k) * sum_us) * 100.0, 1));
    }
    ASSERT_EQ((*doc)["resource_utilization"]["worker_busy_pct"].size(), k);
    for (uint64_t v = 0; v < k; ++v)
      EXPECT_EQ((*doc)["resource_utilization"]["worker_busy_pct"][v],
                round_k(static_cast<double>(busy.count(v) ? busy[v] : 0) / 1000.0 / sum_us * 100.0, 1));
  }
}

// The aggregated collector gets frames as the runtime finishes them, slots
// interleaved; it must print what the frame-keeping one prints.
TEST(TimingSummary, AggregatedCollectorPrintsWhatTheFrameKeepingOnePrints) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    const size_t w = 1 + rng() % 4, system = rng() % 2;
    const std::vector<Frame> frames = random_frames(rng, w, system, rng() % 60);
    const uint64_t exclude = rng() % 15;
    auto keep = TimeBufferManager::new_async(w + system, system, false);
    auto agg = TimeBufferManager::new_async(w + system, system, false, TimingOptions{false, exclude});
    for (TimeBufferManager* m : {keep.get(), agg.get()}) {
      for (const Frame& f : frames) {
        m->start_slot_processing(f.slot);
        for (const Task& t : f.tasks) m->add_task_time(f.slot, t.name, t.worker, Duration{t.ns});
        ASSERT_TRUE(m->finish_slot_processing(f.slot).ok());
      }
    }
    // Totals are clock readings here, so compare everything but them: the
    // frame-keeping collector's history fed through the plain computation.
    std::vector<Frame> measured;
    keep->with_buffer([&](const TimeBuffer& b) {
      for (size_t s = 0; s < b.slot_count(); ++s)
        for (const auto& st : b.history()[s]) {
          Frame f{s, st.total.count(), {}};
          for (const auto& [name, times] : st.tasks())
            for (const auto& t : times) f.tasks.push_back(Task{std::string(name), t.worker, t.duration.count()});
          measured.push_back(std::move(f));
        }
    });
    const auto path = std::filesystem::temp_directory_path() / fmt::format("varek_summary_{}.txt", round);
    agg->print_stats("t", path.string(), exclude);
    std::ifstream in(path);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // The aggregated frames' totals are their own clock readings: compare
    // the lines that do not depend on them.
    const std::string want = plain_stats(measured, w + system, system, exclude);
    auto drop_totals = [](const std::string& text) {
      std::string out;
      size_t pos = 0;
      while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        if (line.find("Runtime") == std::string::npos && line.find("Per Frame") == std::string::npos)
          out += line + "\n";
        pos = end + 1;
      }
      return out;
    };
    EXPECT_EQ(drop_totals(got), drop_totals(want)) << "round " << round;
  }
}

TEST(TimingSummary, ANameFirstSeenInALaterFrameKeepsItsTimes) {
  // Grouping a frame by name reuses one scratch list; a name that arrives in
  // a later frame (the list grows) once found stale counts there and was lost.
  const TimeBuffer b = make_buffer(2, 1, {{0, 10, {{"a", 0, 5}, {"b", 0, 7}}}, {1, 10, {{"c", kRt, 3}}}});
  ASSERT_EQ(b.history()[1].size(), 1u);
  ASSERT_EQ(b.history()[1][0].tasks().size(), 1u);
  EXPECT_EQ(b.history()[1][0].tasks().at("c").size(), 1u);
}

TEST(TimingSummary, ExactFiguresAtTheEdges) {
  // Spread: the deviation from running sums equals the two-pass one, also
  // where Σx² wraps past 2^128 on the way.
  struct SpreadCase {
    const char* name;
    std::vector<uint64_t> xs;
    uint64_t avg, sq;  // ⌊Σx/n⌋ and Σ(x - avg)²
  };
  const SpreadCase spreads[] = {
      {"one value", {7}, 7, 0},
      {"truncated average", {1, 2}, 1, 1},
      {"equal values", {5, 5, 5}, 5, 0},
      {"large values", {uint64_t{1} << 62, (uint64_t{1} << 62) + 4}, (uint64_t{1} << 62) + 2, 8},
  };
  for (const SpreadCase& c : spreads) {
    Spread s;
    for (uint64_t x : c.xs) s.add(x);
    const uint64_t avg = static_cast<uint64_t>(s.sum / s.n);
    EXPECT_EQ(avg, c.avg) << c.name;
    EXPECT_TRUE(s.squared_deviation(avg) == c.sq) << c.name;
  }
  // KeyCounts: ranks across the dense part and the sparse one.
  KeyCounts k;
  for (uint64_t key : {3, 3, 5000, 1, 70000}) k.add(key);
  const uint64_t by_rank[] = {1, 3, 3, 5000, 70000};
  for (uint64_t r = 0; r < 5; ++r) EXPECT_EQ(k.at_rank(r), by_rank[r]) << r;

  // Outliers at many distinct keys (batched into the sorted list): exact.
  struct FoldCase {
    const char* name;
    uint64_t outliers;  // distinct keys 10000, 10001, ..., one sample each, after 100000 samples at key 3
    uint64_t p99;       // key at rank round(0.99 (n - 1))
  };
  const FoldCase folds[] = {{"0.3 % outliers", 300, 3}, {"5 % outliers", 5263, 10000 + 4209}};
  for (const FoldCase& c : folds) {
    KeyCounts kc;
    kc.add(3, 100'000);
    for (uint64_t i = 0; i < c.outliers; ++i) kc.add(10'000 + i);
    const uint64_t n = kc.total();
    const auto rank = static_cast<uint64_t>(std::round(0.99 * static_cast<double>(n - 1)));
    EXPECT_EQ(kc.at_rank(rank), c.p99) << c.name;
    EXPECT_GE(kc.at_rank(n - 1), 10'000u) << c.name;
  }
}

// Past its cap of distinct large keys the count folds them into buckets:
// every rank must still come out within 0.1 % of the sorted samples' element
// (keys under 1024 exactly), and below the cap exactly.
TEST(TimingSummary, ManyDistinctLargeKeysHoldToTheBucketResolution) {
  struct Case {
    const char* name;
    uint64_t distinct;  // about this many distinct keys above 2.56 µs
    bool folded;
  };
  const Case cases[] = {{"under the cap", 6000, false}, {"far past the cap", 60000, true}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.distinct);
    std::vector<uint64_t> keys;
    KeyCounts kc;
    for (uint64_t i = 0; i < 50'000; ++i) keys.push_back(rng() % 300);  // the common short times
    // Large keys spread over four orders of magnitude, some repeated.
    for (uint64_t i = 0; i < c.distinct; ++i) {
      const uint64_t key = 256 + static_cast<uint64_t>(std::pow(10.0, 6.0 * static_cast<double>(i) /
                                                                          static_cast<double>(c.distinct)) * 3.0) +
                           i;
      keys.push_back(key);
      if (i % 5 == 0) keys.push_back(key);
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uint64_t k : keys) kc.add(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(kc.folded(), c.folded) << c.name;
    for (uint64_t r = 0; r < keys.size(); r += 97) {
      const uint64_t want = keys[r], got = kc.at_rank(r);
      if (!c.folded || want < 1024) {
        ASSERT_EQ(got, want) << c.name << " rank " << r;
      } else {
        ASSERT_LE(std::fabs(static_cast<double>(got) - static_cast<double>(want)), 0.001 * static_cast<double>(want))
            << c.name << " rank " << r;
      }
    }
  }
}

TEST(TimingSummary, WarmUpFramesAreTheFirstOfSlotZeroWhateverOrderFramesFinishIn) {
  // Slot 1 finishes all its frames before slot 0 has any: with 2 frames
  // excluded, slot 0's first two go, not slot 1's.
  struct Case {
    const char* name;
    uint64_t exclude;
    const char* excluded_line;
    const char* avg_line;
  };
  const Case cases[] = {
      {"two of slot 0", 2, "  Excluded Frames (warm-up): 2 (Steady-state: 3 frames)\n",
       "  Avg Time Per Frame: 30.0000µs (std: 8.1640µs)\n"},
      {"all of slot 0 and one of slot 1", 4, "  Excluded Frames (warm-up): 4 (Steady-state: 1 frames)\n",
       "  Avg Time Per Frame: 40.0000µs (std: 0.0000ns)\n"},
      {"none", 0, "", "  Avg Time Per Frame: 22.0000µs (std: 11.6610µs)\n"},
  };
  for (const Case& c : cases) {
    auto m = TimeBufferManager::new_async(2, 0, false, TimingOptions{false, c.exclude});
    // Totals: slot 1 frames 20, 30 and 40 µs; slot 0 frames 10 and 10 µs
    // (read from the clock, so driven through the manager's own API with a
    // fixed task each and totals checked through the task figures instead).
    std::vector<Frame> frames = {{1, 20'000, {{"x", 1, 20'000}}}, {1, 30'000, {{"x", 1, 30'000}}},
                                 {1, 40'000, {{"x", 1, 40'000}}}, {0, 10'000, {{"x", 0, 10'000}}},
                                 {0, 10'000, {{"x", 0, 10'000}}}};
    const std::string text = make_buffer(2, 0, sequence(frames, 2)).stats_text("t", c.exclude);
    const std::string plain_text = plain_stats(frames, 2, 0, c.exclude);
    EXPECT_EQ(text, plain_text) << c.name;
    EXPECT_NE(text.find(std::string(c.excluded_line) + "  Total Runtime: 110.0000µs\n" + c.avg_line),
              std::string::npos)
        << c.name << "\n" << text;
    // The aggregated collector gets them in finishing order (slot 1 first).
    for (const Frame& f : frames) {
      m->start_slot_processing(f.slot);
      for (const Task& t : f.tasks) m->add_task_time(f.slot, t.name, t.worker, Duration{t.ns});
      ASSERT_TRUE(m->finish_slot_processing(f.slot).ok());
    }
    const auto path = std::filesystem::temp_directory_path() / ("varek_warmup_" + std::to_string(::getpid()) + ".txt");
    m->print_stats("t", path.string(), c.exclude);
    std::ifstream in(path);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // The task block depends on the excluded frames only.
    const size_t from = plain_text.find("Per-Task Analysis");
    EXPECT_EQ(got.substr(got.find("Per-Task Analysis")), plain_text.substr(from)) << c.name;
    EXPECT_NE(got.find(c.excluded_line), std::string::npos) << c.name << "\n" << got;
  }
}

}  // namespace
