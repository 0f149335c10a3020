#include "runtime/dependency_counter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "graph/pred_requirement.hpp"

namespace varek_core {
namespace {

constexpr uint64_t kLow = 0xFFFFFFFFull;

inline uint32_t word_gen(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
inline uint64_t make_word(uint32_t gen, uint64_t low) { return (static_cast<uint64_t>(gen) << 32) | (low & kLow); }

}  // namespace

DependencyShape dependency_shape(const std::vector<Node>& nodes, const Node& node, uint64_t total, bool trace) {
  const uint64_t factor = node.factor;
  const CounterGroups groups = counter_groups(node);
  if (groups.barrier_grouped && trace)
    VDEBUG_PRINT(
        "DB: BARRIER GROUPING: node={}, factor={}, total_deps={}, group_by={}, num_pred_packets={}, "
        "num_barrier_groups={}, instances_per_group={}",
        node.name, factor, total, groups.group_by, groups.num_pred_packets, groups.num_barrier_groups,
        groups.instances_per_group);

  DependencyShape s;
  s.factor = factor;
  s.group_size = groups.group_size;
  s.num_groups = groups.num_groups;
  s.has_barrier = releases_whole_groups(nodes, node);
  // Conditional arguments decide instances just like a node condition: their
  // releases are de-duplicated and a handed-back instance is released again.
  s.is_condition = node.condition.has_value() ||
                   std::any_of(node.args.begin(), node.args.end(), [](const Arg& a) { return a.condition.has_value(); });
  if (groups.num_groups > 1) {
    s.deps_per_group = total / groups.num_groups;
    s.deps_per_instance = s.deps_per_group / groups.group_size;
  } else {
    s.deps_per_group = total;
    s.deps_per_instance = factor == 0 ? 0 : total / factor;
  }
  return s;
}

namespace {


// CAS loop decrementing a group word, floored at 0. Returns the count before;
// `fresh` tells whether the word was already written in this generation.
// Ordering: a conditional instance handed back by one thread (mark cleared,
// then the group count read) must not be missed by another thread that
// brings the group to zero (count written, then the marks read). Both sides
// are store-then-load on different words, which only sequential consistency
// orders; on x86 the read-modify-writes cost the same either way and the
// hand-back store becomes an exchange.
inline uint64_t decrement_word(std::atomic<uint64_t>& word, uint32_t gen, uint32_t initial, uint64_t amount,
                               bool* fresh = nullptr) {
  uint64_t cur = word.load(std::memory_order_seq_cst);
  for (;;) {
    const bool same_gen = word_gen(cur) == gen;
    if (fresh) *fresh = same_gen;
    const uint64_t before = same_gen ? (cur & kLow) : initial;
    const uint64_t after = before > amount ? before - amount : 0;
    if (word.compare_exchange_weak(cur, make_word(gen, after), std::memory_order_seq_cst))
      return before;
  }
}

// Marks instance i released in gen; true for the one caller that did so.
inline bool release_once(std::atomic<uint64_t>& sent, uint32_t gen) {
  uint64_t cur = sent.load(std::memory_order_seq_cst);
  for (;;) {
    if (word_gen(cur) == gen && (cur & kLow) != 0) return false;
    if (sent.compare_exchange_weak(cur, make_word(gen, 1), std::memory_order_seq_cst)) return true;
  }
}

}  // namespace

MultiThreadedCounter::MultiThreadedCounter(uint64_t num_slots, const std::vector<uint64_t>& dependency_counts,
                                           const std::vector<Node>& nodes)
    : num_slots_(num_slots), num_nodes_(nodes.size()) {
  // Every slot has the same layout: derive it once per node.
  std::vector<DependencyShape> shapes;
  std::vector<uint8_t> one_to_one(nodes.size(), 0);
  uint64_t words_per_slot = 0;
  shapes.reserve(nodes.size());
  for (size_t n = 0; n < nodes.size(); ++n) {
    shapes.push_back(dependency_shape(nodes, nodes[n], n < dependency_counts.size() ? dependency_counts[n] : 0));
    const DependencyShape& s = shapes.back();
    if (s.num_groups != 1) {
      words_per_slot += s.num_groups + s.factor;
    } else if (s.factor != 1) {
      words_per_slot += s.factor;
    }
    for (const PredRequirement& r : pred_requirements(nodes, nodes[n]))
      if (r.direct_offset) one_to_one[n] = 1;
  }
  entries_ = std::make_unique<NodeDependencyEntry[]>(num_slots * num_nodes_);
  group_words_ = std::make_unique<std::atomic<uint64_t>[]>(num_slots * num_nodes_);
  words_ = std::make_unique<std::atomic<uint64_t>[]>(num_slots * words_per_slot);
  std::atomic<uint64_t>* next = words_.get();
  for (uint64_t slot = 0; slot < num_slots; ++slot) {
    for (size_t n = 0; n < nodes.size(); ++n) {
      const DependencyShape& s = shapes[n];
      NodeDependencyEntry& e = *at(slot, n);
      e.factor = static_cast<uint32_t>(s.factor);
      e.group_size = static_cast<uint32_t>(s.group_size);
      e.num_groups = static_cast<uint32_t>(s.num_groups);
      e.deps_per_group = static_cast<uint32_t>(s.deps_per_group);
      e.deps_per_instance = s.deps_per_instance;
      e.has_barrier = s.has_barrier;
      e.is_condition = s.is_condition;
      e.marks_releases = s.is_condition || one_to_one[n] != 0;
      if (s.num_groups == 1) {
        e.remaining_deps = &group_words_[slot * num_nodes_ + n];
        if (s.factor == 1) {
          e.instances_sent = &e.inline_words[0];
        } else {
          e.instances_sent = next;
          next += s.factor;
        }
      } else {
        e.remaining_deps = next;
        next += s.num_groups;
        e.instances_sent = next;
        next += s.factor;
      }
      for (uint64_t g = 0; g < s.num_groups; ++g) e.remaining_deps[g].store(s.deps_per_group, std::memory_order_relaxed);
      for (uint64_t i = 0; i < s.factor; ++i) e.instances_sent[i].store(0, std::memory_order_relaxed);
    }
  }
}

void MultiThreadedCounter::reset_sent(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) {
  if (!in_range(slot, node)) return;
  NodeDependencyEntry& e = *at(slot, node);
  if (instance >= e.factor) return;
  e.instances_sent[instance].store(make_word(gen, 0), std::memory_order_seq_cst);
}

void MultiThreadedCounter::unmark_slot_completed(uint64_t slot) {
  completed_slots_.fetch_and(~(uint64_t{1} << (slot % 64)), std::memory_order_acq_rel);
}

bool MultiThreadedCounter::try_complete_slot(uint64_t slot) {
  const uint64_t bit = uint64_t{1} << (slot % 64);
  return (completed_slots_.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
}

std::optional<uint32_t> MultiThreadedCounter::increment_dependency(const NodeInfo& info, uint32_t gen) {
  if (!in_range(info.slot, info.node)) return std::nullopt;
  NodeDependencyEntry& e = *at(info.slot, info.node);
  if (e.group_size == 0 || e.num_groups == 0)
    fatalf("attempt to divide by zero: increment_dependency on node {} with group size {}", info.node,
           e.group_size);
  const uint64_t g = std::min<uint64_t>(info.index / e.group_size, e.num_groups - 1);
  std::atomic<uint64_t>& word = e.remaining_deps[g];
  uint64_t cur = word.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t before = word_gen(cur) == gen ? (cur & kLow) : e.deps_per_group;
    const uint64_t after = before >= kLow ? kLow : before + 1;
    if (word.compare_exchange_weak(cur, make_word(gen, after), std::memory_order_acq_rel,
                                   std::memory_order_acquire))
      return static_cast<uint32_t>(after);
  }
}

void MultiThreadedCounter::decrease_and_get_ready_into(uint64_t slot, uint16_t node, uint32_t gen,
                                                       std::optional<uint64_t> group, uint64_t amount,
                                                       std::optional<uint64_t> direct_instance,
                                                       std::vector<uint64_t>& out) {
  out.clear();
  if (!in_range(slot, node)) return;
  NodeDependencyEntry& e = *at(slot, node);
  uint64_t g_begin = 0, g_end = e.num_groups;
  if (group) {
    if (*group >= e.num_groups) return;
    g_begin = *group;
    g_end = *group + 1;
  }
  if (g_begin >= g_end) return;
  amount &= kLow;
  // The last group also holds the instances past num_groups * group_size,
  // so every instance belongs to some group and is released.
  const auto group_end = [&e](uint64_t g, uint64_t first) -> uint64_t {
    return g + 1 == e.num_groups ? e.factor : std::min<uint64_t>(e.factor, first + e.group_size);
  };
  const uint32_t initial = e.deps_per_group;

  if (e.has_barrier) {
    for (uint64_t g = g_begin; g < g_end; ++g) {
      const uint64_t before = decrement_word(e.remaining_deps[g], gen, initial, amount);
      if (before == 0 || before > amount) continue;
      // Only this caller saw the group reach zero in this generation.
      const uint64_t first = g * e.group_size;
      const uint64_t last = group_end(g, first);
      for (uint64_t j = first; j < last; ++j) {
        if (!e.is_condition || release_once(e.instances_sent[j], gen)) out.push_back(j);
      }
    }
    return;
  }

  if (direct_instance) {
    const uint64_t i = *direct_instance;
    if (!e.direct_seen.load(std::memory_order_relaxed)) e.direct_seen.store(true, std::memory_order_release);
    for (uint64_t g = g_begin; g < g_end; ++g) {
      const uint64_t before = decrement_word(e.remaining_deps[g], gen, initial, amount);
      if (i < e.factor && release_once(e.instances_sent[i], gen)) out.push_back(i);
      // A conditional instance that failed while its group still waited was
      // handed back (its mark cleared): once the group is complete, every
      // such instance is released again for its final evaluation.
      if (e.is_condition && before <= amount) {
        const uint64_t first = g * e.group_size;
        for (uint64_t j = first; j < group_end(g, first); ++j)
          if (j != i && release_once(e.instances_sent[j], gen)) out.push_back(j);
      }
    }
    return;
  }

  // Instances 0 .. ready_count(w)-1 of a group are ready at count w; at 0
  // the whole group is, trailing instances of the last group included.
  const auto ready_count = [&e](uint64_t w) -> uint64_t {
    if (w == 0) return e.factor;
    if (e.deps_per_instance == 0) return 0;
    const uint64_t need = (w + e.deps_per_instance - 1) / e.deps_per_instance;
    return need >= e.group_size ? 0 : e.group_size - need;
  };
  for (uint64_t g = g_begin; g < g_end; ++g) {
    bool fresh = false;
    const uint64_t before = decrement_word(e.remaining_deps[g], gen, initial, amount, &fresh);
    const uint64_t w = before > amount ? before - amount : 0;
    if (e.group_size * e.deps_per_instance < w) continue;
    const uint64_t first = g * e.group_size;
    const uint64_t last = group_end(g, first);
    // Each successful decrement owns the band of instances its step made
    // ready, so only that band is scanned. The first decrement of a
    // generation also owns what the initial count already allows. A
    // conditional node may have had earlier instances re-armed, and
    // one-to-one decrements release no band, so those scan the whole ready
    // range (the marks keep releases unique).
    const bool full = !fresh || (e.marks_releases && (e.is_condition || e.direct_seen.load(std::memory_order_acquire)));
    const uint64_t from = full ? 0 : ready_count(before);
    const uint64_t to = ready_count(w);
    const uint64_t begin = first + std::min(from, last - first);
    const uint64_t end = first + std::min(to, last - first);
    if (!e.marks_releases) {
      // Bands partition the releases: this decrement alone owns its band.
      for (uint64_t j = begin; j < end; ++j) out.push_back(j);
      continue;
    }
    for (uint64_t j = begin; j < end; ++j) {
      if (release_once(e.instances_sent[j], gen)) out.push_back(j);
    }
  }
}

uint64_t MultiThreadedCounter::remaining_for(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) const {
  if (!in_range(slot, node)) return 0;
  const NodeDependencyEntry& e = *at(slot, node);
  if (e.num_groups == 0 || e.group_size == 0) return 0;
  const uint64_t g = std::min<uint64_t>(instance / e.group_size, e.num_groups - 1);
  const uint64_t w = e.remaining_deps[g].load(std::memory_order_seq_cst);
  return word_gen(w) == gen ? (w & kLow) : e.deps_per_group;
}

bool MultiThreadedCounter::claim_instance(uint64_t slot, uint16_t node, uint64_t instance, uint32_t gen) {
  if (!in_range(slot, node)) return false;
  NodeDependencyEntry& e = *at(slot, node);
  if (instance >= e.factor) return false;
  return release_once(e.instances_sent[instance], gen);
}

namespace {
std::string atomic_list(const std::atomic<uint64_t>* words, uint64_t n) {
  std::string s = "[";
  for (uint64_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += fmt::format("{}", words[i].load(std::memory_order_relaxed));
  }
  return s + "]";
}
}  // namespace

std::string MultiThreadedCounter::debug_info() const {
  std::string s = "MultiThreadedCounter { \nnode_dep_map: NodeDepMap { slots: [";
  for (size_t si = 0; si < num_slots_; ++si) {
    if (si) s += ", ";
    s += "[";
    for (size_t n = 0; n < num_nodes_; ++n) {
      const NodeDependencyEntry& e = *at(si, n);
      if (n) s += ", ";
      s += fmt::format(
          "NodeDependencyEntry {{ remaining_deps: {}, instances_sent: {}, factor: {}, group_size: {}, "
          "num_groups: {}, deps_per_group: {}, deps_per_instance: {}, has_barrier: {}, is_condition: {} }}",
          atomic_list(e.remaining_deps, e.num_groups), atomic_list(e.instances_sent, e.factor),
          e.factor, e.group_size, e.num_groups, e.deps_per_group, e.deps_per_instance, e.has_barrier,
          e.is_condition);
    }
    s += "]";
  }
  s += "] }, \ncompleted_slots: [";
  const uint64_t bits = completed_slots_.load(std::memory_order_relaxed);
  bool first = true;
  for (unsigned b = 0; b < 64; ++b) {
    if (bits & (uint64_t{1} << b)) {
      if (!first) s += ", ";
      s += fmt::format("{}", b);
      first = false;
    }
  }
  return s + "] }";
}

}  // namespace varek_core
