/*
 * Gathers the task times of each slot's running frame and, when the frame ends, packs them into an
 * immutable record appended to that slot's history. A start reading opens the frame, task
 * durations pile up in current_, and finishing consumes the start. Slot numbers are checked before
 * they index the per-slot vectors.
 */
#include "telemetry/time_buffer/buffer.hpp"

#include <utility>

#include "common/fatal.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core::telemetry {

TimeBuffer::TimeBuffer(size_t slots, size_t system_slots, bool use_rdtsc)
    : slot_starts_(slots), current_(slots), history_(slots), slot_count_(slots),
      system_slot_count_(system_slots), use_rdtsc_(use_rdtsc) {}

void TimeBuffer::check_slot(uint64_t slot) const {
  if (slot >= slot_count_) {
    // With no slot at all there is no valid maximum; report 0 rather than wrap.
    fatalf("Slot ID {} out of bounds (max: {})", slot, slot_count_ == 0 ? 0 : slot_count_ - 1);
  }
}

void TimeBuffer::start_slot_processing_with_time(uint64_t slot, TimeValue start) {
  check_slot(slot);
  slot_starts_[slot] = start;
}

void TimeBuffer::add_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration duration) {
  check_slot(slot);
  current_[slot].push_back(NamedTaskTime{names_.intern(name), TaskTime{worker, duration}});
}

void TimeBuffer::add_task_time_id(uint64_t slot, uint32_t name, uint64_t worker, Duration duration) {
  check_slot(slot);
  current_[slot].push_back(NamedTaskTime{name, TaskTime{worker, duration}});
}

SlotStats TimeBuffer::finish_slot_processing_with_time(uint64_t slot, TimeValue end) {
  check_slot(slot);
  // Taking the start out leaves the slot closed, so a second finish without a new start is fatal.
  const std::optional<TimeValue> start = std::exchange(slot_starts_[slot], std::nullopt);
  if (start && start->is_ticks() && !end.is_ticks()) fatal("Cannot mix Instant and Rdtsc timing methods");
  if (!start) fatalf("Slot {} processing was never started or was already finished", slot);
  const Duration total = elapsed_between(*start, end);

  std::vector<SlotStats>& hist = history_[slot];
  std::vector<NamedTaskTime>& current = current_[slot];
  // hist.size() is read before the push below, so a slot's third frame gets sequence 2.
  SlotStats stats{slot, hist.size(), std::make_shared<const TaskTimes>(current, names_, arena_, group_scratch_), total};
  // Keeps its capacity: the next frame of the slot usually times as many tasks.
  current.clear();
  hist.push_back(stats);
  return stats;
}

// The pointers lead into history_, whose vectors may reallocate when a later frame finishes, so
// they must not be kept across a finish.
std::vector<const SlotStats*> TimeBuffer::frame_sequence() const {
  std::vector<const SlotStats*> frames;
  for (size_t s = 0; s < worker_slot_count(); ++s) {
    for (const SlotStats& st : history_[s]) frames.push_back(&st);
  }
  return frames;
}

}  // namespace varek_core::telemetry
