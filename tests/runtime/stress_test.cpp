// Randomized stress: random valid graphs (factors 1-64, one-to-one and
// multi-index edges, barriers whole and grouped, groups, node conditions),
// 1-64 slots, many frames, both schedulers and every engine flag. Every
// frame must complete, every instance run once per frame with the right
// inputs, and no run may hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_harness.hpp"

namespace {

#ifdef ENGINE_STRESS_SMALL
constexpr int kGraphs = 10;
constexpr uint64_t kFrames = 12;
#else
constexpr int kGraphs = 60;
constexpr uint64_t kFrames = 40;
#endif

struct GenNode {
  std::string name;
  uint64_t factor;
};

std::string index_text(uint64_t lo, uint64_t hi) { return std::to_string(lo) + "-" + std::to_string(hi); }

// A random graph of probe nodes; every non-start node reads at least one
// predecessor result so values link each frame's calls together.
std::string random_graph(std::mt19937_64& rng, bool conditions) {
  const uint64_t factors[] = {1, 1, 2, 3, 4, 8, 16, 64};
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  const int n_nodes = 2 + static_cast<int>(pick(6));
  std::vector<GenNode> nodes;
  std::string out = R"({"nodes":[)";
  for (int id = 0; id < n_nodes; ++id) {
    GenNode g{"n" + std::to_string(id), factors[pick(8)]};
    std::string args = R"({"type":"u64","value":")" + std::to_string(id) + R"("},{"type":"$ref","value":"$index"})";
    std::string extra;
    if (id > 0) {
      const int n_preds = 1 + static_cast<int>(pick(2));
      std::vector<int> used;
      for (int k = 0; k < n_preds; ++k) {
        const int p = static_cast<int>(pick(static_cast<uint64_t>(id)));
        if (std::find(used.begin(), used.end(), p) != used.end()) continue;
        used.push_back(p);
        const GenNode& pn = nodes[static_cast<size_t>(p)];
        const uint64_t f = pn.factor;
        auto pred = [&](const std::string& type, const std::string& idx, const std::string& more = "") {
          return R"(,{"type":")" + type + R"(","predecessor":{"name":")" + pn.name + R"(","indexes":")" + idx + "\"" +
                 more + "}}";
        };
        switch (pick(6)) {
          case 0:  // single index
            args += pred("$res", std::to_string(pick(f)));
            break;
          case 1:  // one-per-instance block of a wider predecessor, or the whole predecessor
            if (g.factor < f) {
              const uint64_t lo = pick(f - g.factor + 1);
              args += pred("$res", index_text(lo, lo + g.factor - 1));
            } else {
              args += pred("$res", index_text(0, f - 1));
            }
            break;
          case 2: {  // several listed indexes
            std::string list = std::to_string(pick(f));
            for (uint64_t m = 0; m < 1 + pick(3); ++m) list += "," + std::to_string(pick(f));
            args += pred("$res", list);
            break;
          }
          case 3:  // dependency only, plus a value
            args += pred("$dep", "0") + pred("$res", std::to_string(pick(f)));
            break;
          case 4:  // whole barrier, plus the values
            args += pred("$res", index_text(0, f - 1)) + pred("$barrier", index_text(0, f - 1));
            break;
          default: {  // grouped barrier when the groups divide evenly
            uint64_t gb = 0;
            for (uint64_t cand : {f / 4, f / 2}) {
              if (cand == 0 || f % cand != 0) continue;
              if (g.factor % (f / cand) == 0) gb = cand;
            }
            if (gb != 0) {
              args += pred("$res", "0") + pred("$barrier", index_text(0, f - 1), R"(,"group_by":)" + std::to_string(gb));
            } else {
              args += pred("$res", std::to_string(pick(f)));
            }
          }
        }
      }
      if (conditions && pick(4) == 0) {
        extra += R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],)"
                 R"("operation":"Eq","value":"true","value_type":"bool"})";
      }
    }
    if (g.factor >= 4 && pick(4) == 0) extra += R"(,"group_size":)" + std::to_string(g.factor / 2);
    if (pick(5) == 0) extra += R"(,"priority":"high")";
    out += (id ? "," : "") + std::string(R"({"name":")") + g.name + R"(","factor":)" + std::to_string(g.factor) +
           R"(,"function":"probe","args":[)" + args + "]" + extra + "}";
    nodes.push_back(g);
  }
  return out + "]}";
}

struct Flags {
  bool coalesce, inline_cont, no_fanout, slot_priority;
};

TEST(EngineStress, RandomGraphsCompleteExactlyOnceOnBothSchedulers) {
  std::mt19937_64 rng(0x5eed1234);
  const Flags flags[] = {{false, false, false, false}, {true, false, false, false}, {false, true, false, false},
                         {false, false, true, false},  {false, false, false, true}, {true, true, true, false},
                         {true, true, false, true}};
  const uint64_t slot_choices[] = {1, 2, 3, 8, 64};
  for (int g = 0; g < kGraphs; ++g) {
    const std::string json = random_graph(rng, /*conditions=*/g % 3 == 2);
    const Flags f = flags[static_cast<size_t>(g) % std::size(flags)];
    engine_test::RunOptions opt;
#ifdef ENGINE_STRESS_SMALL
    // The Debian oneTBB is not built for ThreadSanitizer, which then reports
    // TBB's own task hand-off; the sanitizer run covers the custom scheduler.
    opt.kind = 2;
#else
    opt.kind = static_cast<uint8_t>(g % 3);  // FIFO pool, pool, custom
#endif
    opt.workers = 1 + rng() % 2;
    opt.system_threads = 1 + (g % 4 == 3 ? 1 : 0);
    opt.slots = slot_choices[rng() % std::size(slot_choices)];
    opt.frames = kFrames;
    opt.batching_size = 1 + rng() % 8;
    opt.flush_threshold = 1 + rng() % 4;
    opt.coalesce_barriers = f.coalesce;
    opt.inline_continuation = f.inline_cont;
    opt.no_fanout_bulk = f.no_fanout;
    opt.slot_priority = f.slot_priority;
    opt.context = json;
    varek_probe::clear();
    auto spec = engine_test::load(json, opt.workers);
    const auto copy = spec;
    const auto stats = engine_test::run_graph(std::move(spec), opt);
    ASSERT_TRUE(stats.built) << stats.build_error;
    EXPECT_EQ(stats.frames_completed, kFrames) << opt.label() << "\n" << json;
    EXPECT_EQ(engine_test::check_calls(copy, varek_probe::calls(), kFrames, stats.workers), "")
        << opt.label() << "\n" << json;
  }
}

}  // namespace
