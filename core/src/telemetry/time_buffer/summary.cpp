/*
 * Folds the times of finished frames into running sums and key counts, from which totals,
 * deviations and percentiles are read later. add_frame counts each worker-slot frame, then sends
 * it through fold_steady into the per-task figures, holds it in kept_, or leaves it out as
 * warm-up. Every new frame can raise the count of the slots before a held one, so release_decided
 * looks at the held frames again, and settle closes what is left before reading. System-slot
 * frames bypass all this and merge straight into their slot's map.
 */
#include "telemetry/time_buffer/summary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/fatal.hpp"

namespace varek_core::telemetry {

// The sums add modulo 2^128, so the merged deviation equals that of one Spread fed every duration.
void Spread::merge(const Spread& o) {
  if (o.n == 0) return;
  n += o.n;
  sum += o.sum;
  sum_sq += o.sum_sq;
  min = std::min(min, o.min);
  max = std::max(max, o.max);
}

// Needs key >= kInline, which add() ensures; a smaller key would wrap the subtraction below.
void KeyCounts::add_rare(uint64_t key, uint64_t count) {
  total_ += count;
  if (key < kDense) {
    const uint64_t at = key - kInline;
    // Whole at the first key: grown key by key, a list's size followed the
    // longest time met so far and kept growing through a long run.
    if (dense_.empty()) dense_.assign(kDense - kInline, 0);
    dense_[at] += count;
  } else if (count == 1) {
    // A batch entry stands for a count of one, so the key alone is stored. Once folded, keys must
    // enter as buckets or sparse_ would mix raw and folded keys.
    pending_[pending_count_++] = folded_ ? bucket_key(key) : key;
    if (pending_count_ == kPendingBatch) merge_pending();
  } else {
    // Merging may fold the list, so it has to come before folded_ is read and before the search
    // position is taken.
    merge_pending();
    if (folded_) key = bucket_key(key);
    auto it = std::lower_bound(sparse_.begin(), sparse_.end(), std::make_pair(key, uint64_t{0}));
    if (it != sparse_.end() && it->first == key) {
      it->second += count;
    } else {
      sparse_.insert(it, {key, count});
    }
  }
}

// Const because readers need it too: it changes how the counts are stored, not what they say.
void KeyCounts::merge_pending() const {
  if (pending_count_ == 0) return;
  const std::span<uint64_t> pending(pending_.data(), pending_count_);
  std::sort(pending.begin(), pending.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(sparse_.size() + pending.size());
  size_t i = 0, j = 0;
  while (i < sparse_.size() || j < pending.size()) {
    uint64_t key;
    uint64_t count = 0;
    // On equal keys the stored entry goes first and the loop below adds the batch's repeats: (300,
    // 2) with pending 300, 300, 512 gives (300, 4), (512, 1).
    if (j == pending.size() || (i < sparse_.size() && sparse_[i].first <= pending[j])) {
      key = sparse_[i].first;
      count = sparse_[i++].second;
    } else {
      key = pending[j];
    }
    while (j < pending.size() && pending[j] == key) {
      ++count;
      ++j;
    }
    if (!out.empty() && out.back().first == key) {
      out.back().second += count;
    } else {
      out.emplace_back(key, count);
    }
  }
  sparse_ = std::move(out);
  if (!folded_ && sparse_.size() > kExactKeys) {
    // Fold once: bucket_key is monotone, so equal buckets are neighbours.
    size_t w = 0;
    // Works in place: w never passes r, so no entry is overwritten before it is read.
    for (size_t r = 0; r < sparse_.size(); ++r) {
      const uint64_t k = bucket_key(sparse_[r].first);
      if (w > 0 && sparse_[w - 1].first == k) {
        sparse_[w - 1].second += sparse_[r].second;
      } else {
        sparse_[w++] = {k, sparse_[r].second};
      }
    }
    sparse_.resize(w);
    sparse_.shrink_to_fit();
    folded_ = true;
  }
  pending_count_ = 0;
}

void KeyCounts::merge(const KeyCounts& o) {
  for (uint64_t k = 0; k < kInline; ++k)
    if (o.inline_[k] != 0) add(k, o.inline_[k]);
  for (size_t k = 0; k < o.dense_.size(); ++k)
    if (o.dense_[k] != 0) add(k + kInline, o.dense_[k]);
  // Without this, keys still in the other object's batch would be missed by the loop over sparse_.
  o.merge_pending();
  for (const auto& [k, c] : o.sparse_) add(k, c);
}

// Keys 5000 to 5007 have width 13, so drop is 3 and all become 5000 + 4 = 5004. Folding 5004 again
// gives 5004, so merging already folded counts does not shift them.
uint64_t KeyCounts::bucket_key(uint64_t key) {
  constexpr int kBits = 10;
  const int width = std::bit_width(key);
  if (width <= kBits) return key;
  const int drop = width - kBits;
  return ((key >> drop) << drop) + (uint64_t{1} << (drop - 1));
}

// The three stores cover rising key ranges, so one running count walks the sorted order. With key
// 2 counted three times and key 5 once, rank 2 gives 2 and rank 3 gives 5. Rank must be below
// total().
uint64_t KeyCounts::at_rank(uint64_t rank) const {
  uint64_t seen = 0;
  for (uint64_t k = 0; k < kInline; ++k) {
    seen += inline_[k];
    if (rank < seen) return k;
  }
  for (size_t k = 0; k < dense_.size(); ++k) {
    seen += dense_[k];
    if (rank < seen) return k + kInline;
  }
  merge_pending();
  for (const auto& [k, c] : sparse_) {
    seen += c;
    if (rank < seen) return k;
  }
  fatal("KeyCounts::at_rank past the last element");
}

uint64_t computed_report_key(uint64_t ns) {
  // The report's own arithmetic: µs as a double, then round(v * 10^2).
  const double us = static_cast<double>(ns) / 1000.0;
  // Integer rounding would not always agree: 1005 ns becomes just under 100.5 as a double and
  // rounds to 100, where (1005 + 5) / 10 gives 101.
  return static_cast<uint64_t>(std::round(us * std::pow(10.0, 2)));
}

namespace {
// Keys of the common short durations, looked up instead of computed.
const uint16_t* key_table() {
  // The largest key here, for 16383 ns, is 1638, so 16 bits are enough.
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(kTabledKeys);
    for (uint64_t ns = 0; ns < kTabledKeys; ++ns) t[ns] = static_cast<uint16_t>(computed_report_key(ns));
    return t;
  }();
  return table.data();
}
}  // namespace

// Set during static initialization, so report_key must not be used by initializers that may run
// earlier.
const uint16_t* const kReportKeys = key_table();

void TaskFigures::add_share(uint64_t worker, uint64_t ns) {
  auto it = std::lower_bound(workers.begin(), workers.end(), worker,
                             [](const WorkerShare& w, uint64_t v) { return w.worker < v; });
  if (it == workers.end() || it->worker != worker) it = workers.insert(it, WorkerShare{worker, 0, 0});
  ++it->count;
  it->total += ns;
  // Kept as an index because an insertion can move the vector's storage.
  last_ = static_cast<size_t>(it - workers.begin());
}

void TaskFigures::merge(const TaskFigures& o) {
  spread.merge(o.spread);
  keys.merge(o.keys);
  for (const WorkerShare& w : o.workers) {
    auto it = std::lower_bound(workers.begin(), workers.end(), w.worker,
                               [](const WorkerShare& a, uint64_t v) { return a.worker < v; });
    if (it == workers.end() || it->worker != w.worker) it = workers.insert(it, WorkerShare{w.worker, 0, 0});
    it->count += w.count;
    it->total += w.total;
  }
  // Insertions may have shifted the shares. The index is only a hint that add() checks against the
  // worker, so 0 costs at most a search.
  last_ = 0;
}

TimingSummary::TimingSummary(size_t slots, size_t system_slots, bool use_rdtsc, uint64_t warm_up)
    : slot_count_(slots), system_slot_count_(system_slots), use_rdtsc_(use_rdtsc), warm_up_(warm_up) {
  frames_per_slot_.assign(worker_slot_count(), 0);
  kept_.resize(worker_slot_count());
  // With 8 slots and 3 system slots, 0 to 4 are worker slots and 5 to 7 system slots. If system
  // slots are as many or more, every slot is a system slot.
  system_.resize(slot_count_ - worker_slot_count());
}

uint32_t TimingSummary::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(std::string(name), id);
  return id;
}

uint64_t TimingSummary::frames_before(uint64_t slot) const {
  uint64_t n = 0;
  for (uint64_t s = 0; s < slot && s < frames_per_slot_.size(); ++s) n += frames_per_slot_[s];
  return n;
}

uint64_t TimingSummary::excluded() const { return std::min(warm_up_, frame_count_); }

void TimingSummary::fold_steady(uint64_t total_ns, std::span<const FrameEntry> entries) {
  steady_totals_.add(total_ns);
  steady_latency_keys_.add(report_key(total_ns));
  for (const FrameEntry& e : entries) {
    if (e.name >= tasks_.size()) tasks_.resize(e.name + 1);
    std::optional<TaskFigures>& t = tasks_[e.name];
    if (!t) t.emplace();
    t->add(e.worker, e.ns);
  }
}

void TimingSummary::add_frame(uint64_t slot, uint64_t total_ns, std::span<const FrameEntry> entries) {
  if (slot >= frames_per_slot_.size()) fatalf("Slot ID {} is not a worker slot", slot);
  const uint64_t sequence = frames_per_slot_[slot]++;
  ++frame_count_;
  all_totals_.add(total_ns);
  // Warm-up iff (frames of the slots before, in the end) + sequence < E.
  const uint64_t before = frames_before(slot);
  // Counts only grow, so a frame that passes this test stays steady. With a warm-up of 5 and two
  // frames in slot 0, sequence 2 of slot 1 gives 4 and is held; slot 0's next frame makes it 5 and
  // releases it.
  if (before + sequence >= warm_up_) {
    fold_steady(total_ns, entries);
  } else if (slot != 0) {
    // Undecided while the slots before may still finish frames.
    kept_[slot].push_back(KeptFrame{sequence, total_ns, {entries.begin(), entries.end()}});
    ++kept_count_;
  }
  // (slot 0 below E: warm-up for certain; only its total counts.)
  if (kept_count_ != 0) release_decided(false);
}

void TimingSummary::release_decided(bool final) {
  for (uint64_t s = 1; s < kept_.size() && kept_count_ != 0; ++s) {
    std::deque<KeptFrame>& kept = kept_[s];
    if (kept.empty()) continue;
    const uint64_t before = frames_before(s);
    // Later frames of a slot become steady first.
    while (!kept.empty() && before + kept.back().sequence >= warm_up_) {
      fold_steady(kept.back().total_ns, kept.back().entries);
      kept.pop_back();
      --kept_count_;
    }
    if (final) {
      kept_count_ -= kept.size();
      kept.clear();  // warm-up after all
    }
  }
}

// Frames dropped here remain in all_totals_ and the frame counts. A second call does nothing.
void TimingSummary::settle() {
  if (kept_count_ != 0) release_decided(true);
}

void TimingSummary::add_system_frame(uint64_t slot, const std::vector<std::pair<uint32_t, Spread>>& per_name) {
  const size_t w = worker_slot_count();
  if (slot < w || slot >= slot_count_) fatalf("Slot ID {} is not a system slot", slot);
  auto& names = system_[slot - w];
  for (const auto& [name, spread] : per_name) {
    // Skipping empty spreads keeps names without a sample out of the slot's map.
    if (spread.n != 0) names[name].merge(spread);
  }
}

}  // namespace varek_core::telemetry
