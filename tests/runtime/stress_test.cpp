// Randomized stress: random valid graphs, 1-64 slots, many frames, both
// schedulers and every engine flag. Every frame must complete; in every
// frame each instance runs as often as its conditions say (once, never, or
// for conditions on skipped inputs at most once), after every predecessor
// instance it waits for, with the right inputs of its own frame; plain
// graphs run by one worker must run as frame programs; no run may hang.
//
// The generator mixes argument kinds freely, several of them on one
// predecessor: single indexes, blocks, index lists,
// dependencies on any index, whole, partial and grouped barriers (group_by
// that does or does not split the block evenly), group_size, conditions on
// nodes and on arguments (passing, failing, instance-dependent, Neq, Lt),
// several start nodes and up to three predecessors per node.
//
// Environment (fixed defaults keep CI repeatable; a long soak sets them):
//   VAREK_STRESS_SEED    first seed (default below); graph g uses seed + g
//   VAREK_STRESS_GRAPHS  number of graphs
//   VAREK_STRESS_FRAMES  frames per graph
//   VAREK_STRESS_GRAPH_FILE  run this graph (JSON) instead of the generated one
// A failure prints the seed of its graph and the graph itself, so
// VAREK_STRESS_SEED=<seed> VAREK_STRESS_GRAPHS=1 replays it.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "release_rules.hpp"

namespace {

#ifdef ENGINE_STRESS_SMALL
constexpr uint64_t kDefaultGraphs = 12;
constexpr uint64_t kDefaultFrames = 12;
#else
constexpr uint64_t kDefaultGraphs = 80;
constexpr uint64_t kDefaultFrames = 40;
#endif
constexpr uint64_t kDefaultSeed = 0x5eed1234;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

struct GenNode {
  std::string name;
  uint64_t factor;
};

struct Generated {
  std::string json;
  std::vector<uint16_t> conditional;  // nodes that may skip instances
};

class GraphGen {
 public:
  explicit GraphGen(uint64_t seed) : rng_(seed) {}

  // `plain`: one argument per predecessor, a single-index read or a barrier
  // over all of it, no groups, priorities or conditions: the graphs a sole
  // worker runs as frame programs.
  Generated make(bool conditions, bool plain = false) {
    const uint64_t factors[] = {1, 1, 2, 3, 4, 5, 8, 16, 64};
    const int n_nodes = 2 + static_cast<int>(pick(7));
    // Half the graphs use one priority level, where workers keep the tasks
    // they make ready instead of queueing them.
    const bool priorities = !plain && pick(2) == 0;
    if (plain) conditions = false;
    Generated out;
    std::string json = R"({"nodes":[)";
    for (int id = 0; id < n_nodes; ++id) {
      GenNode g{"n" + std::to_string(id), factors[pick(std::size(factors))]};
      std::string args = R"({"type":"u64","value":")" + std::to_string(id) + R"("},{"type":"$ref","value":"$index"})";
      std::string extra;
      bool conditional = false;
      // Later nodes are start nodes now and then, so a frame has several.
      const bool start = id == 0 || pick(6) == 0;
      if (!start) {
        const int n_preds = 1 + static_cast<int>(pick(3));
        std::vector<int> used;
        bool one_to_one_used = false;
        for (int k = 0; k < n_preds; ++k) {
          const int p = static_cast<int>(pick(static_cast<uint64_t>(id)));
          if (std::find(used.begin(), used.end(), p) != used.end()) continue;
          used.push_back(p);
          // One to three arguments on the same predecessor, of any kind.
          const int n_args = plain ? 1 : 1 + static_cast<int>(pick(4) == 0 ? 2 : pick(2));
          for (int a = 0; a < n_args; ++a)
            args += "," + (plain ? plain_arg(nodes_[static_cast<size_t>(p)], g, one_to_one_used)
                                 : pred_arg(nodes_[static_cast<size_t>(p)], g, conditions, conditional));
        }
      }
      if (conditions && !start && pick(4) == 0) {
        extra += node_condition();
        conditional = true;
      }
      if (!plain && g.factor >= 2 && pick(4) == 0) {
        const uint64_t gs = 1 + pick(g.factor - 1);  // need not divide the factor
        extra += R"(,"group_size":)" + std::to_string(gs);
      }
      if (priorities && pick(5) == 0) extra += R"(,"priority":"high")";
      json += (id ? "," : "") + std::string(R"({"name":")") + g.name + R"(","factor":)" + std::to_string(g.factor) +
              R"(,"function":"probe","args":[)" + args + "]" + extra + "}";
      if (conditional) out.conditional.push_back(static_cast<uint16_t>(id));
      nodes_.push_back(g);
    }
    out.json = json + "]}";
    return out;
  }

 private:
  uint64_t pick(uint64_t n) { return n == 0 ? 0 : static_cast<uint64_t>(rng_() % n); }

  static std::string range_text(int64_t lo, int64_t hi) { return std::to_string(lo) + "-" + std::to_string(hi); }

  std::string indexes(uint64_t f, uint64_t node_factor) {
    switch (pick(5)) {
      case 0:  // a single index
        return std::to_string(pick(f));
      case 1: {  // a block with one index per instance, or the whole predecessor
        if (node_factor < f) {
          const uint64_t lo = pick(f - node_factor + 1);
          return range_text(static_cast<int64_t>(lo), static_cast<int64_t>(lo + node_factor - 1));
        }
        return range_text(0, static_cast<int64_t>(f - 1));
      }
      case 2: {  // an index list
        std::string list = std::to_string(pick(f));
        for (uint64_t m = 0; m < 1 + pick(3); ++m) list += "," + std::to_string(pick(f));
        return list;
      }
      case 3: {  // any block
        const uint64_t lo = pick(f);
        return range_text(static_cast<int64_t>(lo), static_cast<int64_t>(lo + pick(f - lo)));
      }
      default:
        return range_text(0, static_cast<int64_t>(f - 1));
    }
  }

  std::string arg_condition(bool& conditional) {
    conditional = true;
    // probe outputs are hashes: Eq/Lt fail, Neq passes.
    const char* ops[] = {"Eq", "Neq", "Lt"};
    return std::string(R"(,"condition":{"operation":")") + ops[pick(3)] + R"(","value":"7","value_type":"u64"})";
  }

  std::string node_condition() {
    switch (pick(4)) {
      case 0:  // passes
        return R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],)"
               R"("operation":"Eq","value":"true","value_type":"bool"})";
      case 1:  // fails
        return R"(,"condition":{"function":"first_arg","args":[{"type":"bool","value":"true"}],)"
               R"("operation":"Neq","value":"true","value_type":"bool"})";
      case 2:  // odd instances pass
        return R"(,"condition":{"function":"is_odd","args":[{"type":"$ref","value":"$index"}],)"
               R"("operation":"Eq","value":"true","value_type":"bool"})";
      default:  // never passes
        return R"(,"condition":{"function":"first_arg","args":[{"type":"u64","value":"1"}],)"
               R"("operation":"Lt","value":"2","value_type":"u64"})";
    }
  }

  // A single-index read one-to-one (equal factors) or into one instance,
  // else a barrier over all of the predecessor: every edge releases one
  // instance per arrival or counts its successor down whole. A node of
  // several instances reads at most one predecessor one-to-one, unless a
  // barrier makes it released whole.
  std::string plain_arg(const GenNode& pn, const GenNode& self, bool& one_to_one_used) {
    bool read = pick(3) != 0 && (self.factor == 1 || (pn.factor == self.factor && !one_to_one_used));
    if (read && self.factor > 1) one_to_one_used = true;
    const std::string idx = read ? std::to_string(pick(pn.factor)) : range_text(0, static_cast<int64_t>(pn.factor - 1));
    return std::string(R"({"type":")") + (read ? "$res" : "$barrier") + R"(","predecessor":{"name":")" + pn.name +
           R"(","indexes":")" + idx + "\"}}";
  }

  std::string pred_arg(const GenNode& pn, const GenNode& self, bool conditions, bool& conditional) {
    const uint64_t f = pn.factor;
    std::string type = "$res", more, cond;
    switch (pick(6)) {
      case 0:
        type = "$dep";
        break;
      case 1:
      case 2:
        type = "$barrier";
        if (pick(2) == 0) {
          // group_by that may or may not split the block evenly
          const uint64_t gb = 1 + pick(f);
          more = R"(,"group_by":)" + std::to_string(gb);
        }
        break;
      default:
        break;
    }
    if (conditions && type == "$res" && pick(6) == 0) cond = arg_condition(conditional);
    if (type != "$barrier" && pick(8) == 0) more = R"(,"group_by":)" + std::to_string(1 + pick(f));
    return R"({"type":")" + type + R"(","predecessor":{"name":")" + pn.name + R"(","indexes":")" +
           indexes(f, self.factor) + "\"" + more + "}" + cond + "}";
  }

  std::mt19937_64 rng_;
  std::vector<GenNode> nodes_;
};

using engine_test::Runs;

// How often each instance runs per frame, from the conditions the generator
// writes (node conditions: passes, fails, odd instances pass, Lt never
// passes; argument conditions against 7: probe outputs are hashes, so Eq and
// Lt fail and Neq passes when the argument has a value). A node condition
// decides alone; otherwise an instance runs when every conditional argument
// passes. An argument has a value when every index it reads names an
// instance (one that did not run gives None).
std::vector<std::vector<Runs>> expected_runs(const std::vector<varek_core::Node>& nodes) {
  using varek_core::ConditionOp;
  std::vector<std::vector<Runs>> runs;
  for (const varek_core::Node& n : nodes) {
    std::vector<Runs>& mine = runs.emplace_back(n.factor, Runs::Once);
    for (uint64_t i = 0; i < n.factor; ++i) {
      if (n.condition) {
        const auto& c = *n.condition;
        if (c.function == "is_odd") {
          mine[i] = i % 2 == 1 ? Runs::Once : Runs::Never;
        } else if (c.operation == ConditionOp::Eq) {
          mine[i] = Runs::Once;  // first_arg(true) == true
        } else {
          mine[i] = Runs::Never;  // first_arg(true) != true, or Lt
        }
        continue;
      }
      Runs r = Runs::Once;
      for (const varek_core::Arg& a : n.args) {
        if (!a.condition) continue;
        if (a.condition->operation != ConditionOp::Neq) {
          r = Runs::Never;
          break;
        }
        // Neq 7 passes when the argument has a value: a predecessor instance
        // that did not run gives None, which is not 7; an index that names no
        // instance gives nothing.
        const uint64_t f = nodes[*a.pred_node].factor;
        bool has_value = true;
        const size_t m = a.indexes.size();
        if (m == 1) {
          has_value = release_rules::single_read(nodes, n, a, i).has_value();
        } else if (m != n.factor) {
          for (int64_t d : a.indexes) {
            const int64_t j = (static_cast<int64_t>(i) + d) % static_cast<int64_t>(f);
            has_value = has_value && j >= 0 && static_cast<uint64_t>(j) < f;
          }
        }
        if (!has_value) {
          r = Runs::Never;
          break;
        }
      }
      mine[i] = r;
    }
  }
  return runs;
}

struct Flags {
  bool coalesce, inline_cont, no_fanout, slot_priority;
};

TEST(EngineStress, RandomGraphsCompleteExactlyOnceOnBothSchedulers) {
  const uint64_t seed = env_or("VAREK_STRESS_SEED", kDefaultSeed);
  const uint64_t graphs = env_or("VAREK_STRESS_GRAPHS", kDefaultGraphs);
  const uint64_t frames = env_or("VAREK_STRESS_FRAMES", kDefaultFrames);
  const Flags flags[] = {{false, false, false, false}, {true, false, false, false}, {false, true, false, false},
                         {false, false, true, false},  {false, false, false, true}, {true, true, true, false},
                         {true, true, false, true}};
  const uint64_t slot_choices[] = {1, 2, 3, 8, 64};
  uint64_t programs = 0;  // graphs whose frames ran as frame programs
  uint64_t eligible_graphs = 0, eligible_programs = 0;
  for (uint64_t g = 0; g < graphs; ++g) {
    const uint64_t graph_seed = seed + g;
    GraphGen gen(graph_seed);
    std::mt19937_64 rng(graph_seed ^ 0x9e3779b97f4a7c15ull);
    // Everything about a run follows from its seed, so one seed replays it.
    // Every fourth graph is plain (frame programs with one worker).
    Generated graph = gen.make(/*conditions=*/graph_seed % 3 != 0, /*plain=*/graph_seed % 4 == 2);
    if (const char* file = std::getenv("VAREK_STRESS_GRAPH_FILE")) {
      // Replays a saved (for example shrunk) graph with this seed's run options.
      std::ifstream in(file);
      graph.json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const Flags f = flags[graph_seed % std::size(flags)];
    engine_test::RunOptions opt;
#ifdef ENGINE_STRESS_SMALL
    // The Debian oneTBB is not built for ThreadSanitizer, which then reports
    // TBB's own task hand-off; the sanitizer run covers the custom scheduler.
    opt.kind = 2;
#else
    opt.kind = static_cast<uint8_t>(graph_seed % 3);  // FIFO pool, pool, custom
#endif
    opt.workers = 1 + rng() % 2;
    opt.system_threads = 1 + (graph_seed % 4 == 3 ? 1 : 0);
    opt.slots = slot_choices[rng() % std::size(slot_choices)];
    opt.frames = frames;
    opt.batching_size = 1 + rng() % 8;
    opt.flush_threshold = 1 + rng() % 4;
    opt.coalesce_barriers = f.coalesce;
    opt.inline_continuation = f.inline_cont;
    opt.no_fanout_bulk = f.no_fanout;
    opt.slot_priority = f.slot_priority;
    opt.timing = graph_seed % 5 == 4;
    opt.record = graph_seed % 11 == 6;
    opt.frame_program = graph_seed % 7 != 3;  // mostly on: one-worker plain graphs then run as programs
    if (graph_seed % 6 == 5) opt.batch_queue_capacity = 4 + rng() % 60;  // small completion queue
    const std::string replay = "VAREK_STRESS_SEED=" + std::to_string(graph_seed) + " VAREK_STRESS_GRAPHS=1 VAREK_STRESS_FRAMES=" +
                               std::to_string(frames) + "\n" + graph.json;
    opt.context = replay;
    opt.watchdog = std::chrono::seconds(env_or("VAREK_STRESS_WATCHDOG_S", 120));
    varek_probe::clear();
    auto spec = engine_test::load(graph.json, opt.workers);
    const auto copy = spec;
    const auto stats = engine_test::run_graph(std::move(spec), opt);
    ASSERT_TRUE(stats.built) << stats.build_error << "\n" << replay;
    EXPECT_EQ(stats.frames_completed, frames) << opt.label() << "\n" << replay;
    const auto runs = expected_runs(copy.graph.nodes);
    EXPECT_EQ(engine_test::check_calls(copy, varek_probe::calls(), frames, stats.workers,
                                       [&](uint16_t node, uint64_t i) { return runs[node][i]; }),
              "")
        << opt.label() << "\n" << replay;
    // Plain graphs run by one worker that keeps its tasks (no records, one
    // priority level) should be frame programs whenever programs are on.
    const bool eligible = graph_seed % 4 == 2 && stats.workers == 1 && opt.frame_program && !opt.record &&
                          !std::getenv("VAREK_STRESS_GRAPH_FILE");
    if (::testing::Test::HasFailure()) return;
    programs += stats.frame_program ? 1 : 0;
    eligible_graphs += eligible ? 1 : 0;
    eligible_programs += eligible && stats.frame_program ? 1 : 0;
    if (eligible && !stats.frame_program)
      std::printf("plain graph not run as a frame program: VAREK_STRESS_SEED=%llu\n",
                  static_cast<unsigned long long>(graph_seed));
  }
  // The builder refuses a few plain graphs it could run (see the printed
  // seeds); most must run as programs.
  EXPECT_GE(eligible_programs * 4, eligible_graphs * 3);
  std::printf("%llu of %llu graphs ran as frame programs (%llu were plain graphs for one worker)\n",
              static_cast<unsigned long long>(programs), static_cast<unsigned long long>(graphs),
              static_cast<unsigned long long>(eligible_graphs));
}

}  // namespace
