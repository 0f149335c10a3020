/*
 * Checks how a dependency counter turns predecessor completions into lists of ready instances.
 * Each call names a slot, a node, a generation, an optional group, an amount and an optional
 * direct instance, and replaces the contents of the ready list it is given. What lasts between
 * calls is a remaining count per group and a released mark per instance, and both hold only for
 * the generation that wrote them. The first tests follow small graphs by hand. A plain reference
 * model is then run beside the counter on random operations, and a last test feeds arrivals
 * through compiled edges and judges the releases by separately computed needs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graph_fixture.hpp"
#include "graph/pred_requirement.hpp"
#include "release_rules.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/dependency_counter.hpp"

namespace {

using namespace plan_test;
using varek_core::DependencyShape;
using varek_core::MultiThreadedCounter;
using varek_core::NodeInfo;
using Ready = std::vector<uint64_t>;

// A counter over the graph's own dependency totals.
MultiThreadedCounter counter_for(const Graph& g, uint64_t slots = 1) {
  // With the default single slot only index 0 is valid, which the out-of-range checks below depend
  // on.
  return MultiThreadedCounter(slots, g.dependency_count_vec(), g.nodes);
}

// The expected numbers follow from the node's total. Four instances reading two indexes give 8
// dependencies, so one group holds 8 and each instance accounts for 8 / 4 = 2. With factor 8 and
// group_size 2 the same total splits over 4 groups, leaving 2 per group and 1 per instance. Factor
// 0 keeps one group but has 0 dependencies per instance.
TEST(CounterShape, DerivedFromArgumentsAndTotals) {
  struct Case {
    const char* name;
    NodeSpec node;  // reads node 0 of factor 8
    DependencyShape expected;
  } cases[] = {
      {"plain, one group", {"n", 4, {res(0, {0, 1})}}, {4, 4, 1, 8, 2, false, false}},
      {"group_size splits the total", {"n", 8, {res(0, {0})}, 2}, {8, 2, 4, 2, 1, false, false}},
      {"group_size not below factor is one group", {"n", 4, {res(0, {0})}, 4}, {4, 4, 1, 8, 2, false, false}},
      {"barrier groups from group_by", {"n", 8, {barrier(0, range(0, 8), 4)}}, {8, 4, 2, 4, 1, true, false}},
      {"barrier without group_by", {"n", 2, {barrier(0, range(0, 8))}}, {2, 2, 1, 8, 4, true, false}},
      {"factor 0", {"n", 0, {res(0, {0})}}, {0, 0, 1, 8, 0, false, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = make_graph({{"p", 8, {}}, c.node});
    const DependencyShape s = varek_core::dependency_shape(g.nodes, g.nodes[1], g.dependency_count_vec()[1]);
    const DependencyShape& e = c.expected;
    EXPECT_EQ(s.factor, e.factor);
    EXPECT_EQ(s.group_size, e.group_size);
    EXPECT_EQ(s.num_groups, e.num_groups);
    EXPECT_EQ(s.deps_per_group, e.deps_per_group);
    EXPECT_EQ(s.deps_per_instance, e.deps_per_instance);
    EXPECT_EQ(s.has_barrier, e.has_barrier);
    // The counter's entries carry the same numbers.
    MultiThreadedCounter c2 = counter_for(g, 2);
    // Node 1 is the case's node, since the predecessor is added first. Slot 1 is read to show that
    // slots after the first are filled from the same shape.
    const auto* entry = c2.entry(1, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->num_groups, e.num_groups);
    EXPECT_EQ(entry->deps_per_group, e.deps_per_group);
  }
}

TEST(Counter, SingleInstanceReleasedOnLastDependencyOnly) {
  // One instance waiting for three predecessors.
  const Graph g = make_graph({{"a", 1, {}}, {"b", 1, {}}, {"c", 1, {}},
                              {"n", 1, {res(0, {0}), res(1, {0}), res(2, {0})}}});
  MultiThreadedCounter c = counter_for(g);
  // The list starts with a stale value, so the first empty result also proves that the call clears
  // it.
  Ready out{99};
  c.decrease_and_get_ready_into(0, 3, 1, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  c.decrease_and_get_ready_into(0, 3, 1, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  c.decrease_and_get_ready_into(0, 3, 1, std::nullopt, 1, std::nullopt, out);
  EXPECT_EQ(out, Ready{0});
  // A fourth arrival finds the count already at zero and the instance already marked as released,
  // so nothing is handed out twice.
  c.decrease_and_get_ready_into(0, 3, 1, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
}

// A non-barrier group does not wait for its whole count. Instance k becomes ready once the
// remaining count is at most (3 - k) * 2, so instance 0 is due at 6 left, instance 1 at 4,
// instance 2 at 2 and instance 3 at 0.
TEST(Counter, NonBarrierInstancesBecomeReadyInIndexOrder) {
  // Factor 4, 8 dependencies: one more instance every 2 arrivals.
  const Graph g = make_graph({{"p", 8, {}}, {"n", 4, {res(0, {0, 1})}}});
  MultiThreadedCounter c = counter_for(g);
  const Ready expected[] = {{}, {0}, {}, {1}, {}, {2}, {}, {3}, {}};
  Ready out;
  for (const Ready& e : expected) {
    // The ninth pass arrives with the count at zero and all four instances sent, hence the final
    // empty entry.
    c.decrease_and_get_ready_into(0, 1, 5, std::nullopt, 1, std::nullopt, out);
    EXPECT_EQ(out, e);
  }
  // A bulk completion of 5 releases the first two instances at once.
  c.decrease_and_get_ready_into(0, 1, 6, std::nullopt, 5, std::nullopt, out);
  // Generation 6 starts again from 8, and 8 - 5 leaves 3. Instances 0 and 1 need at most 6 and 4
  // left and are ready, while instance 2 needs at most 2.
  EXPECT_EQ(out, (Ready{0, 1}));
}

TEST(Counter, BarrierGroupReleasesItsInstancesInOneCall) {
  // Factor 8, group_by 4 over 8 predecessor instances: two groups of 4.
  const Graph g = make_graph({{"p", 8, {}}, {"n", 8, {barrier(0, range(0, 8), 4)}}});
  MultiThreadedCounter c = counter_for(g);
  Ready out;
  for (int k = 0; k < 3; ++k) {
    // Only group 1 is counted down here, from 8 / 2 = 4, so three arrivals leave 1 and release
    // nothing.
    c.decrease_and_get_ready_into(0, 1, 1, 1, 1, std::nullopt, out);
    EXPECT_TRUE(out.empty());
  }
  c.decrease_and_get_ready_into(0, 1, 1, 1, 1, std::nullopt, out);
  EXPECT_EQ(out, (Ready{4, 5, 6, 7}));
  c.decrease_and_get_ready_into(0, 1, 1, 1, 1, std::nullopt, out);  // already at zero
  EXPECT_TRUE(out.empty());
  c.decrease_and_get_ready_into(0, 1, 1, 2, 1, std::nullopt, out);  // no such group
  EXPECT_TRUE(out.empty());
  // Group 0 is untouched: a single bulk of 4 releases it; the direct
  // instance is ignored for barrier nodes.
  c.decrease_and_get_ready_into(0, 1, 1, 0, 4, 7, out);
  EXPECT_EQ(out, (Ready{0, 1, 2, 3}));
}

// Naming a direct instance releases it whatever the remaining count is: the first call leaves 3 of
// 4 and still hands out instance 2. The released mark, not the count, stops the second call from
// repeating it.
TEST(Counter, DirectInstanceIsReleasedAloneAndOnce) {
  const Graph g = make_graph({{"p", 4, {}}, {"n", 4, {res(0, {0})}}});
  MultiThreadedCounter c = counter_for(g);
  Ready out;
  c.decrease_and_get_ready_into(0, 1, 1, std::nullopt, 1, 2, out);
  EXPECT_EQ(out, Ready{2});
  c.decrease_and_get_ready_into(0, 1, 1, std::nullopt, 1, 2, out);
  EXPECT_TRUE(out.empty());
  c.decrease_and_get_ready_into(0, 1, 1, std::nullopt, 1, 9, out);  // past the factor
  EXPECT_TRUE(out.empty());
}

// Slots are reused across generations without being reset, so a word counts only if its generation
// matches the caller's. Otherwise the counter must start over from the initial count, here 2.
TEST(Counter, NewGenerationStartsFromTheInitialCount) {
  const Graph g = make_graph({{"a", 1, {}}, {"b", 1, {}}, {"n", 1, {res(0, {0}), res(1, {0})}}});
  MultiThreadedCounter c = counter_for(g, 2);
  Ready out;
  c.decrease_and_get_ready_into(1, 2, 7, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  // Generation 8: the word written in 7 is stale, so one arrival is not enough.
  c.decrease_and_get_ready_into(1, 2, 8, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  c.decrease_and_get_ready_into(1, 2, 8, std::nullopt, 1, std::nullopt, out);
  EXPECT_EQ(out, Ready{0});
  // Slot 0 is unaffected by slot 1.
  c.decrease_and_get_ready_into(0, 2, 8, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
}

// Re-arming takes two steps: the group's count goes up by one, and the instance's released mark is
// cleared. Without the first, a later arrival would find no count left to bring to zero; without
// the second, the mark would block the release.
TEST(Counter, RearmedConditionalInstanceIsReleasedAgain) {
  NodeCondition cond{"noop", {}, ConditionOp::Eq, CmTypes::None()};
  NodeSpec n = NodeSpec("n", 2, {barrier(0, {0, 1})}).with_condition(cond);
  const Graph g = make_graph({{"p", 2, {}}, n});
  MultiThreadedCounter c = counter_for(g);
  Ready out;
  c.decrease_and_get_ready_into(0, 1, 3, std::nullopt, 2, std::nullopt, out);
  EXPECT_EQ(out, (Ready{0, 1}));
  // Instance 1 fails its condition: re-arm it, then one more arrival releases it alone.
  NodeInfo info;
  info.node = 1;
  info.index = 1;
  // The bulk of 2 left the count at 0, so the increment returns 1.
  EXPECT_EQ(c.increment_dependency(info, 3), 1u);
  c.reset_sent(0, 1, 1, 3);
  c.decrease_and_get_ready_into(0, 1, 3, std::nullopt, 1, std::nullopt, out);
  // The group reaches zero again, yet instance 0 still carries its released mark for generation 3,
  // so only instance 1 comes out.
  EXPECT_EQ(out, Ready{1});
}

// An increment on a word from another generation first takes the initial count and then adds one.
// An unknown slot or node gives an empty result, and the count stops at the 32-bit maximum instead
// of wrapping to zero.
TEST(Counter, IncrementDependencyStartsFromStaleInitialAndSaturates) {
  const Graph g = make_graph({{"p", 2, {}}, {"n", 1, {res(0, {0, 1})}}});
  MultiThreadedCounter c = counter_for(g);
  NodeInfo info;
  info.node = 1;
  EXPECT_EQ(c.increment_dependency(info, 4), 3u);  // stale word: 2 + 1
  EXPECT_EQ(c.increment_dependency(info, 4), 4u);
  info.slot = 1;
  EXPECT_FALSE(c.increment_dependency(info, 4));
  info.slot = 0;
  info.node = 2;
  EXPECT_FALSE(c.increment_dependency(info, 4));
  // Re-armed words count on from the current value.
  info.node = 1;
  Ready out;
  // Generation 5 makes the 4 written in generation 4 stale, so counting restarts at 2. The
  // instance then needs five arrivals: a bulk of 4 leaves 1, and one more releases it.
  for (int k = 0; k < 3; ++k) c.increment_dependency(info, 5);  // 2 + 3 = 5
  c.decrease_and_get_ready_into(0, 1, 5, std::nullopt, 4, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  c.decrease_and_get_ready_into(0, 1, 5, std::nullopt, 1, std::nullopt, out);
  EXPECT_EQ(out, Ready{0});
  // A word already at the top stays there.
  MultiThreadedCounter full(1, {0, 0xFFFFFFFFull}, g.nodes);
  EXPECT_EQ(full.increment_dependency(info, 1), 0xFFFFFFFFu);
}

// Three calls with a stale list show that it is emptied even when the slot or node does not exist,
// so a caller never sees results from an earlier call.
TEST(Counter, AmountUsesLow32BitsAndOutOfRangeEmptiesTheList) {
  const Graph g = make_graph({{"p", 2, {}}, {"n", 1, {res(0, {0, 1})}}});
  MultiThreadedCounter c = counter_for(g);
  Ready out{1, 2, 3};
  c.decrease_and_get_ready_into(0, 1, 1, std::nullopt, (uint64_t{1} << 32) | 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());  // decremented by 1, not released
  out = {1};
  c.decrease_and_get_ready_into(3, 1, 1, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  out = {1};
  c.decrease_and_get_ready_into(0, 9, 1, std::nullopt, 1, std::nullopt, out);
  EXPECT_TRUE(out.empty());
  c.reset_sent(5, 1, 0, 1);  // ignored
  c.decrease_and_get_ready_into(0, 1, 1, std::nullopt, 1, std::nullopt, out);
  // The count went from 2 to 1 in the first call. That this single arrival releases the instance
  // shows that the rejected calls in between changed nothing.
  EXPECT_EQ(out, Ready{0});
}

// Claiming succeeds once until the slot is unmarked. Marks are kept per bit, with slot numbers 64
// apart sharing one, so 64 is refused after 0 was claimed. The debug text lists claimed slots in
// ascending order, although slot 1 was claimed first.
TEST(Counter, SlotCompletionIsClaimedOncePerFrame) {
  MultiThreadedCounter c(2, {}, {});
  EXPECT_TRUE(c.try_complete_slot(1));
  EXPECT_FALSE(c.try_complete_slot(1));
  EXPECT_TRUE(c.try_complete_slot(0));
  EXPECT_FALSE(c.try_complete_slot(64));  // shares slot 0's bit
  c.unmark_slot_completed(1);
  EXPECT_TRUE(c.try_complete_slot(1));
  EXPECT_NE(c.debug_info().find("\ncompleted_slots: [0, 1]"), std::string::npos);
}

// The text is matched literally, so renaming or reordering an entry's fields breaks this test. The
// entry shown belongs to the predecessor: it waits for nothing, and its factor of 2 gives two zero
// released marks.
TEST(Counter, DebugTextListsEntriesInFieldOrder) {
  const Graph g = make_graph({{"p", 2, {}}, {"n", 1, {res(0, {0, 1})}}});
  MultiThreadedCounter c = counter_for(g);
  const std::string text = c.debug_info();
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("MultiThreadedCounter", 0), 0u);
  EXPECT_NE(text.find("\nnode_dep_map: NodeDepMap { slots: [[NodeDependencyEntry { remaining_deps: [0], "
                      "instances_sent: [0, 0], factor: 2, group_size: 2, num_groups: 1, deps_per_group: 0, "
                      "deps_per_instance: 0, has_barrier: false, is_condition: false }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ncompleted_slots: []"), std::string::npos);
}

}  // namespace

namespace {

// The release rules written out plainly, one operation at a time, to check
// the counter against on random operation sequences.
struct ReferenceEntry {
  // Counts are kept per group and released marks per instance. A pair whose generation differs
  // from the caller's is read as untouched: the initial count, or not released.
  DependencyShape s;
  std::vector<std::pair<uint32_t, uint64_t>> words;  // (gen, count)
  std::vector<std::pair<uint32_t, bool>> sent;       // (gen, released)

  explicit ReferenceEntry(DependencyShape shape)
      : s(shape), words(shape.num_groups, {0, shape.deps_per_group & 0xFFFFFFFF}), sent(shape.factor, {0, false}) {}

  // Subtracts with a floor of zero and returns the count before the subtraction. Callers need the
  // earlier value to tell a group that reaches zero in this call from one that was already there.
  uint64_t dec(uint64_t g, uint32_t gen, uint64_t amount) {
    const uint64_t before = words[g].first == gen ? words[g].second : (s.deps_per_group & 0xFFFFFFFF);
    words[g] = {gen, before > amount ? before - amount : 0};
    return before;
  }
  // Hands out an instance at most once per generation, unless rearm clears its mark in between.
  void release(uint64_t j, uint32_t gen, Ready& out) {
    if (sent[j].first == gen && sent[j].second) return;
    sent[j] = {gen, true};
    out.push_back(j);
  }
  // Without a group the amount is taken from every group; with one, only from that group, and an
  // index past the end changes nothing.
  Ready decrease(uint32_t gen, std::optional<uint64_t> group, uint64_t amount, std::optional<uint64_t> direct) {
    Ready out;
    uint64_t gb = 0, ge = s.num_groups;
    if (group) {
      if (*group >= s.num_groups) return out;
      gb = *group;
      ge = gb + 1;
    }
    // Only the low 32 bits count, so an amount of 2^32 + 1 acts as 1.
    amount &= 0xFFFFFFFF;
    for (uint64_t g = gb; g < ge; ++g) {
      const uint64_t before = dec(g, gen, amount);
      // The last group also holds the instances past num_groups * group_size.
      const uint64_t first = g * s.group_size;
      // With factor 7, group_size 3 and 2 groups, group 1 starts at 3 and runs to 7, so instance 6
      // is not left without a group.
      const uint64_t last = g + 1 == s.num_groups ? s.factor : std::min(s.factor, first + s.group_size);
      if (s.has_barrier) {
        if (before >= 1 && before <= amount)
          for (uint64_t j = first; j < last; ++j) {
            // A plain barrier group reaches zero only once per generation, so it needs no released
            // marks. A conditional one can be re-armed and reach zero again, and the marks then
            // keep its other instances from being repeated.
            if (s.is_condition)
              release(j, gen, out);
            else
              out.push_back(j);
          }
      } else if (direct) {
        // With no group given, this runs once for each group, and the released mark keeps the
        // direct instance from being listed more than once.
        if (*direct < s.factor) release(*direct, gen, out);
        // A complete group re-releases handed-back conditional instances.
        if (s.is_condition && before <= amount)
          for (uint64_t j = first; j < last; ++j)
            if (j != *direct) release(j, gen, out);
      } else {
        const uint64_t w = before > amount ? before - amount : 0;
        // Skips the scan while too much is left for even the first instance. It hides no release,
        // because each readiness test below implies this one.
        if (s.group_size * s.deps_per_instance >= w)
          for (uint64_t j = first; j < last; ++j) {
            const uint64_t k = j - first;
            // An instance is ready when what is left could belong entirely to the instances after
            // it. With group_size 4, 2 dependencies each and 3 left, k = 0 and k = 1 pass with 6
            // and 4, and k = 2 fails with 2. Instances past group_size wait for zero, which also
            // keeps the unsigned subtraction from wrapping. With 0 dependencies per instance, the
            // whole group waits for zero.
            const bool ready = k < s.group_size ? (s.group_size - 1 - k) * s.deps_per_instance >= w : w == 0;
            if (ready) release(j, gen, out);
          }
      }
    }
    return out;
  }
  void rearm(uint64_t index, uint32_t gen) {
    // Instances past the last full group belong to the last group, so the index is clamped: with
    // group_size 3 and 2 groups, index 6 gives 2 and becomes 1. group_size must not be zero here.
    const uint64_t g = std::min(index / s.group_size, s.num_groups - 1);
    const uint64_t before = words[g].first == gen ? words[g].second : (s.deps_per_group & 0xFFFFFFFF);
    words[g] = {gen, std::min<uint64_t>(before + 1, 0xFFFFFFFF)};
    sent[index] = {gen, false};
  }
};

TEST(Counter, MatchesThePlainRulesOnRandomSequences) {
  // A fixed seed makes a failing round and operation repeatable.
  std::mt19937_64 rng(12345);
  auto pick = [&](uint64_t n) { return rng() % n; };
  for (int round = 0; round < 300; ++round) {
    // Random node: factor, optional group_size, barrier (optionally grouped), condition.
    const uint64_t pf = 1 + pick(16);
    uint64_t nf = 1 + pick(16);
    std::vector<Arg> args;
    const int kind = static_cast<int>(pick(5));
    if (kind == 0) args.push_back(barrier(0, range(0, static_cast<int64_t>(pf))));
    if (kind == 1) args.push_back(barrier(0, range(0, static_cast<int64_t>(pf)), 1 + pick(pf)));
    if (kind == 2 || kind == 3) args.push_back(res(0, range(0, static_cast<int64_t>(1 + pick(pf)))));
    if (kind == 4) {
      // One-to-one: instance i reads predecessor instance i + offset.
      nf = pf;
      args.push_back(res(0, {static_cast<int64_t>(pick(pf))}));
    }
    std::optional<uint64_t> gs;
    // The draw runs from 0 to the factor, so it covers no group_size, zero, and a single group of
    // all instances.
    if (pick(2)) gs = pick(nf + 1);
    NodeSpec n("n", nf, args, gs);
    if (pick(2)) n.with_condition(NodeCondition{"noop", {}, ConditionOp::Eq, CmTypes::None()});
    const Graph g = make_graph({{"p", pf}, n});
    // One-to-one decrements reach only nodes with a one-to-one edge.
    const auto reqs = varek_core::pred_requirements(g.nodes, g.nodes[1]);
    const bool one_to_one =
        std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.direct_offset.has_value(); });
    const uint64_t total = g.dependency_count_vec()[1];
    const DependencyShape shape = varek_core::dependency_shape(g.nodes, g.nodes[1], total, false);
    // The reference model divides by group_size when re-arming, so such shapes are left out.
    if (shape.group_size == 0) continue;
    MultiThreadedCounter c(1, g.dependency_count_vec(), g.nodes);
    ReferenceEntry ref(shape);
    uint32_t gen = 1;
    Ready out;
    for (int op = 0; op < 200; ++op) {
      SCOPED_TRACE(testing::Message() << "round " << round << " op " << op);
      const uint64_t r = pick(20);
      if (r == 0) {
        // Nothing is reset on either side; the new generation alone must make all counts and
        // released marks stale.
        ++gen;  // the slot moves on
      } else if (r == 1 && shape.is_condition) {
        const uint64_t i = pick(shape.factor);
        NodeInfo info;
        info.node = 1;
        info.index = i;
        // Both counter calls together match the model's single rearm, so the two sides stay in
        // step.
        c.increment_dependency(info, gen);
        c.reset_sent(0, 1, i, gen);
        ref.rearm(i, gen);
      } else {
        std::optional<uint64_t> grp;
        // The group and the direct instance are both drawn from one more than the valid range, so
        // indexes just past the end are tried too.
        if (pick(3) == 0) grp = pick(shape.num_groups + 1);
        std::optional<uint64_t> direct;
        if (one_to_one && pick(4) == 0) direct = pick(shape.factor + 1);
        const uint64_t amount = 1 + pick(3);
        c.decrease_and_get_ready_into(0, 1, gen, grp, amount, direct, out);
        Ready want = ref.decrease(gen, grp, amount, direct);
        // Only the set of released instances has to agree, not its order, since the model may list
        // a direct instance ahead of lower ones. Sorting lists rather than sets still exposes
        // duplicates.
        std::sort(out.begin(), out.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(out, want);
      }
    }
  }
}

}  // namespace

namespace {

// Random nodes reading one predecessor through one to three arguments of any
// kind (single and multi-index reads, blocks, $dep, barriers with and without
// group_by, group_size). The predecessor's instances arrive one at a time in
// a random order, routed by the compiled edge as the resolution threads
// route them; each instance the counter releases must find every
// predecessor instance the release rules make it wait for already arrived,
// and every instance is released exactly once per frame. The expectations
// come from release_rules, not from the counter's own shape.
TEST(Counter, ReleasesNothingBeforeWhatTheRulesMakeItWaitFor) {
  std::mt19937_64 rng(2026);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int round = 0; round < 2000; ++round) {
    const uint64_t pf = 1 + pick(12);
    const uint64_t nf = 1 + pick(12);
    std::vector<Arg> args;
    const int n_args = 1 + static_cast<int>(pick(3));
    for (int a = 0; a < n_args; ++a) {
      std::vector<int64_t> idx;
      switch (pick(4)) {
        case 0:
          idx = {static_cast<int64_t>(pick(pf))};
          break;
        case 1: {  // a block, possibly one index per instance
          // Half of the draws use the smaller factor as length, which gives one index per instance
          // when the node's factor does not exceed the predecessor's. The start is limited to pf -
          // len, so the block stays within the predecessor.
          const uint64_t len = pick(2) ? std::min(nf, pf) : 1 + pick(pf);
          const uint64_t lo = pick(pf - len + 1);
          idx = range(static_cast<int64_t>(lo), static_cast<int64_t>(lo + len));
          break;
        }
        case 2:
          // The bound is drawn again on each check, but it is always 2 or 3, so the list gets two
          // or three indexes, possibly repeated.
          for (uint64_t k = 0; k < 2 + pick(2); ++k) idx.push_back(static_cast<int64_t>(pick(pf)));
          break;
        default:
          idx = range(0, static_cast<int64_t>(pf));
      }
      std::optional<uint64_t> gb;
      if (pick(4) == 0) gb = 1 + pick(pf);
      switch (pick(3)) {
        case 0:
          args.push_back(res(0, idx, pick(2) ? gb : std::nullopt));
          break;
        case 1: {
          Arg d = dep(0, idx);
          args.push_back(d);
          break;
        }
        default:
          args.push_back(barrier(0, idx, gb));
      }
    }
    std::optional<uint64_t> gs;
    if (pick(3) == 0) gs = 1 + pick(nf);
    Graph g = make_graph({{"p", pf}, NodeSpec("n", nf, args, gs)});
    // Spells out the random graph so that a failure message is enough to rebuild it by hand.
    std::string shape = "p factor " + std::to_string(pf) + ", n factor " + std::to_string(nf) +
                        (gs ? " group_size " + std::to_string(*gs) : "") + ", args:";
    for (const Arg& a : args) {
      shape += a.value.is(varek_types::Tag::Barrier) ? " barrier[" : a.value.is(varek_types::Tag::Dep) ? " dep[" : " res[";
      for (int64_t j : a.indexes) shape += std::to_string(j) + ",";
      shape += ']';
      if (a.group_by) shape.append("/").append(std::to_string(*a.group_by));
    }
    SCOPED_TRACE(shape);
    // The needs are worked out from the nodes before compilation, while the counter runs on the
    // compiled graph.
    const std::vector<varek_core::Node> nodes = g.nodes;
    const varek_core::GraphCompiled plan =
        varek_core::compile(varek_core::GraphSpec{g, {{CmTypes::Usize(0)}, {CmTypes::Usize(1)}}}, nullptr);
    const auto edges = plan.successor_arena.of(0);
    // However many arguments read the predecessor, they must compile to one edge, so each arrival
    // is counted by a single call.
    ASSERT_EQ(edges.size(), 1u);
    const varek_core::SuccEdge& e = edges[0];
    MultiThreadedCounter c(1, plan.graph.dependency_count_vec(), plan.graph.nodes);
    std::vector<std::vector<release_rules::Need>> needs;
    for (uint64_t i = 0; i < nf; ++i) needs.push_back(release_rules::needs(nodes, nodes[1], i, true));
    // The second pass reuses the counter without a reset, so it fails if counts or released marks
    // from generation 1 leak into generation 2.
    for (uint32_t gen = 1; gen <= 2; ++gen) {  // a second frame on the same words
      std::vector<uint64_t> order(pf);
      for (uint64_t k = 0; k < pf; ++k) order[k] = k;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<bool> arrived(pf, false);
      std::vector<int> released(nf, 0);
      Ready out;
      for (uint64_t x : order) {
        // Marked before the counter is called, because this arrival may itself complete a need of
        // an instance released by the same call. It is also marked when the edge ignores it.
        arrived[x] = true;
        if (!e.listens(x)) continue;
        std::optional<uint64_t> direct;
        if (e.direct) direct = e.direct_instance(x);
        c.decrease_and_get_ready_into(0, 1, gen, e.group_of(x), 1, direct, out);
        for (uint64_t i : out) {
          // Checked first because the index is used on both vectors below.
          ASSERT_LT(i, nf);
          ++released[i];
          for (const auto& need : needs[i])
            ASSERT_TRUE(arrived[need.instance])
                << "round " << round << ": instance " << i << " released before predecessor instance "
                << need.instance << " arrived";
        }
      }
      // Catches the opposite failure as well: an instance that is never released would pass the
      // checks above but leaves a 0 here.
      for (uint64_t i = 0; i < nf; ++i)
        ASSERT_EQ(released[i], 1) << "round " << round << " frame " << gen << ": instance " << i;
    }
  }
}

}  // namespace
