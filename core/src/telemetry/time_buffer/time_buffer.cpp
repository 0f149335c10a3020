#include "telemetry/time_buffer/time_buffer.hpp"

#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "telemetry/time_buffer/channel_stats.hpp"
#include "telemetry/time_buffer/report.hpp"

namespace varek_core::telemetry {

static constexpr std::string_view kLogTarget = "varek_core::time_buffer";



namespace {

std::atomic<uint64_t> g_channel_allocations{0};

// The timing thread files the lanes at this period; a lane half full wakes it.
constexpr int64_t kDrainPeriodUs = 200;
// Closed frames kept for their capacity; the rest is freed, so a pass that
// found many frames open (the timing thread was held up) leaves no lasting
// memory behind.
constexpr size_t kSpareFrames = 64;
// A pass that filed this many entries (the timing thread fell behind) is
// followed by the next without a pause. Below it the thread waits for the
// period or a lane's nudge: filing right behind a producer would read the
// lines it is writing and make it fetch them back.
constexpr size_t kBusyPass = TimeLane::kCapacity / 2;
// Producer threads with a lane of their own; later ones share lane 0.
constexpr size_t kMaxLanes = 256;
// Names a lane remembers by address (direct-mapped).
constexpr size_t kLaneNameSlots = 4096;
constexpr uint32_t kUnmapped = ~uint32_t{0};

// Unique for the process, so a thread's cached lane of a released manager is
// never mistaken for one of a new manager at the same address.
std::atomic<uint64_t> g_next_manager_id{1};

// Identifies a thread for the lifetime of the process (thread ids are reused).
std::atomic<uint64_t> g_next_thread_serial{1};
thread_local uint64_t t_thread_serial = 0;

uint64_t thread_serial() {
  if (t_thread_serial == 0) t_thread_serial = g_next_thread_serial.fetch_add(1, std::memory_order_relaxed);
  return t_thread_serial;
}

size_t name_slot(const char* data, size_t size) {
  const uint64_t h = (reinterpret_cast<uintptr_t>(data) ^ (static_cast<uint64_t>(size) << 48)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> (64 - std::countr_zero(kLaneNameSlots)));
}

// The counter ticks at one rate whatever the core's state (CPUID
// 0x80000007, EDX bit 8): its differences are then durations.
bool invariant_tsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
  __cpuid(0x80000007u, a, b, c, d);
  return (d & (1u << 8)) != 0;
}

// A frame clock reading as one word (ticks, or monotonic ns) and back.
uint64_t clock_word(TimeValue t) { return t.is_ticks() ? t.value : t.value * 1'000'000'000ull + t.nanos; }
TimeValue clock_value(uint64_t word, bool ticks) {
  return ticks ? TimeValue::ticks(word)
               : TimeValue::monotonic(word / 1'000'000'000ull, static_cast<uint32_t>(word % 1'000'000'000ull));
}

uint64_t mono_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A frame of one slot whose entries are being filed (aggregated mode).
struct OpenFrame {
  uint16_t seq = 0;
  std::optional<TimeValue> start;
  std::optional<TimeValue> end;
  uint64_t end_pass = 0;             // the filing pass after which the end is safe to fold (see drain)
  std::vector<FrameEntry> entries;   // worker slots
  std::vector<Spread> spreads;       // system slots: by summary name id
  std::vector<uint32_t> touched;     // system slots: ids with entries

  void reset() {
    start.reset();
    end.reset();
    entries.clear();  // capacities stay: the next frame usually has as many
    for (uint32_t id : touched) spreads[id] = Spread{};
    touched.clear();
  }
};

// One producer thread's lane and what both sides keep about it.
struct LaneRec : TimeLane {
  // Producer side: name address -> id (the shared lane: under its mutex).
  struct NameSlot {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t id = 0;
    bool defined = false;
  };
  std::vector<NameSlot> names = std::vector<NameSlot>(kLaneNameSlots);
  // Filing side, under the buffer lock: the worker of the lane's task entries,
  // and the open frame its last task entry went to (entries come in runs of
  // one frame), forgotten whenever frames close.
  uint64_t worker = 0;
  OpenFrame* last_frame = nullptr;
  uint16_t last_slot = 0;
  uint16_t last_seq = 0;
};

}  // namespace

bool task_clock_ticks(bool use_rdtsc) {
  static const bool invariant = invariant_tsc();
  return use_rdtsc || invariant;
}

uint64_t timing_channel_allocations() { return g_channel_allocations.load(std::memory_order_relaxed); }

struct TimeBufferManager::Impl {
  Impl(size_t slots, size_t system_slots, bool use_rdtsc, TimingOptions o)
      : options(o),
        buffer(slots, system_slots, use_rdtsc),
        summary(slots, system_slots, use_rdtsc, o.warm_up),
        open(slots),
        closed_frames(slots, 0),
        last_total(slots) {
    lanes[0] = std::make_unique<LaneRec>();
    g_channel_allocations.fetch_add(1, std::memory_order_relaxed);
    lane_count.store(1, std::memory_order_release);
  }

  const TimingOptions options;
  // lanes[0 .. lane_count) exist; an entry never changes once published.
  std::array<std::unique_ptr<LaneRec>, kMaxLanes> lanes;
  std::atomic<size_t> lane_count{0};
  std::mutex registry_lock;  // adding lanes
  std::unordered_map<uint64_t, LaneRec*> lane_of_thread;  // under registry_lock
  std::mutex shared_lane_lock;  // producers on lane 0

  std::mutex names_lock;  // guards `names`
  NameTable names;        // the ids entries carry

  std::mutex lock;
  bool broken = false;  // a holder failed mid-update: the buffer is no longer used; guarded by `lock`
  // Under `lock`:
  TimeBuffer buffer;      // every frame (keep_frames)
  TimingSummary summary;  // aggregated
  std::vector<uint32_t> buffer_ids, summary_ids;  // entry name id -> id there
  uint64_t pass = 0;
  // Per slot: its open frames in sequence order, the first being the next
  // to close (sequence closed_frames[slot]).
  std::vector<std::deque<OpenFrame>> open;
  std::vector<OpenFrame> spare_frames;       // closed, kept for their capacity
  std::vector<uint64_t> closed_frames;       // per slot, aggregated mode
  std::vector<Duration> last_total;          // per slot: the total of its last closed frame
  // Task-clock ticks to ns, from two readings of both clocks.
  bool task_ticks = false;
  uint64_t tick0 = 0, mono0 = 0;
  double ns_per_tick = 1.0;
  // ns_per_tick in 32.32 fixed point: a tick count converts with one
  // multiplication (a double conversion per entry was a sixth of a pass).
  uint64_t ns_per_tick_q32 = uint64_t{1} << 32;

  std::atomic<bool> closed{false};
  moodycamel::LightweightSemaphore wake{0, 100};
  std::atomic<bool> thread_failed{false};
  std::thread thread;

  void run();
  void calibrate();
  uint64_t ticks_to_ns(uint64_t ticks) const {
    const u128 ns = (static_cast<u128>(ticks) * ns_per_tick_q32) >> 32;
    return ns > u128{INT64_MAX} ? uint64_t{INT64_MAX} : static_cast<uint64_t>(ns);
  }
  // Under `lock`: files every entry posted so far, lane by lane, then folds
  // the frames that are complete.
  // Returns how many entries it filed.
  size_t drain();
  // `settled`: whether the entry was published before the pass began (its
  // frame end, if it is one, may be folded in this pass).
  void apply(LaneRec& lane, const TimeEntry& e, bool settled);
  uint32_t buffer_id(uint32_t id);
  uint32_t summary_id(uint32_t id) {
    if (id < summary_ids.size() && summary_ids[id] != kUnmapped) [[likely]]
      return summary_ids[id];
    return map_summary_id(id);
  }
  uint32_t map_summary_id(uint32_t id);
  // The open frame `seq` of `slot` (nullptr: a frame closed already).
  OpenFrame* frame(uint64_t slot, uint16_t seq);
  OpenFrame* lane_frame(LaneRec& lane, uint16_t slot, uint16_t seq) {
    if (lane.last_frame != nullptr && lane.last_slot == slot && lane.last_seq == seq) [[likely]]
      return lane.last_frame;
    lane.last_slot = slot;
    lane.last_seq = seq;
    return lane.last_frame = frame(slot, seq);
  }
  // Folds, in sequence order, the frames whose ends were met before this
  // pass (or before a later frame end of the slot met before this pass):
  // everything posted before such an end has been filed by now.
  void close_ready(bool everything);
  void close(uint64_t slot, OpenFrame& f);
  uint32_t intern(LaneRec* lane, std::string_view name);
};

void TimeBufferManager::Impl::calibrate() {
  if (!task_ticks) return;
  const uint64_t t1 = __rdtsc();
  const uint64_t m1 = mono_now_ns();
  if (t1 > tick0 && m1 > mono0) {
    ns_per_tick = static_cast<double>(m1 - mono0) / static_cast<double>(t1 - tick0);
    ns_per_tick_q32 = static_cast<uint64_t>(std::llround(ns_per_tick * 4294967296.0));
  }
}

uint32_t TimeBufferManager::Impl::intern(LaneRec* lane, std::string_view name) {
  if (lane != nullptr) {
    LaneRec::NameSlot& known = lane->names[name_slot(name.data(), name.size())];
    if (known.defined && known.data == name.data() && known.size == name.size()) return known.id;
    std::lock_guard<std::mutex> g(names_lock);
    known = LaneRec::NameSlot{name.data(), name.size(), names.intern(name), true};
    return known.id;
  }
  std::lock_guard<std::mutex> g(names_lock);
  return names.intern(name);
}

uint32_t TimeBufferManager::Impl::buffer_id(uint32_t id) {
  if (id >= buffer_ids.size()) buffer_ids.resize(id + 1, kUnmapped);
  if (buffer_ids[id] == kUnmapped) {
    std::lock_guard<std::mutex> g(names_lock);
    buffer_ids[id] = buffer.names().intern(names.name(id));
  }
  return buffer_ids[id];
}

uint32_t TimeBufferManager::Impl::map_summary_id(uint32_t id) {
  if (id >= summary_ids.size()) summary_ids.resize(id + 1, kUnmapped);
  if (summary_ids[id] == kUnmapped) {
    std::lock_guard<std::mutex> g(names_lock);
    summary_ids[id] = summary.intern(names.name(id));
  }
  return summary_ids[id];
}

OpenFrame* TimeBufferManager::Impl::frame(uint64_t slot, uint16_t seq) {
  std::deque<OpenFrame>& frames = open[slot];
  const auto next = static_cast<uint16_t>(closed_frames[slot]);
  const auto d = static_cast<uint16_t>(seq - next);
  // Sequence numbers are 16 bits: half the range ahead of the next frame to
  // close is ahead, the other half behind (an entry of a closed frame).
  if (d >= 0x8000) return nullptr;
  while (frames.size() <= d) {
    if (spare_frames.empty()) {
      frames.emplace_back();
    } else {
      frames.push_back(std::move(spare_frames.back()));
      spare_frames.pop_back();
    }
    frames.back().seq = static_cast<uint16_t>(next + frames.size() - 1);
  }
  return &frames[d];
}

void TimeBufferManager::Impl::apply(LaneRec& lane, const TimeEntry& e, bool settled) {
  if (broken) return;
  const bool ticks = (e.head & TimeEntry::kTicks) != 0;
  try {
    switch (e.kind()) {
      case TimeEntry::kSetWorker:
        lane.worker = e.value;
        return;
      case TimeEntry::kFrameStart:
        if (e.slot >= open.size()) return;
        if (options.keep_frames) {
          buffer.start_slot_processing_with_time(e.slot, clock_value(e.value, ticks));
        } else if (OpenFrame* f = frame(e.slot, e.seq)) {
          f->start = clock_value(e.value, ticks);
        }
        return;
      case TimeEntry::kFrameEnd: {
        if (e.slot >= open.size()) return;
        if (OpenFrame* f = frame(e.slot, e.seq)) {
          f->end = clock_value(e.value, ticks);
          f->end_pass = settled ? pass - 1 : pass;
        }
        return;
      }
      case TimeEntry::kTask:
        break;
    }
    const uint64_t worker = (e.head & TimeEntry::kRuntime) != 0 ? kRuntimeWorker : lane.worker;
    uint64_t ns = e.value;
    if (ticks) {
      ns = buffer.use_rdtsc() ? clamp_ns(ticks_to_duration(0, e.value))
                              : ticks_to_ns(e.value);
    }
    if (options.keep_frames) {
      buffer.add_task_time_id(e.slot, buffer_id(e.name()), worker, Duration{static_cast<int64_t>(ns)});
      return;
    }
    if (e.slot >= open.size()) return;
    if (static_cast<int64_t>(ns) < 0) ns = 0;
    OpenFrame* const f = lane_frame(lane, e.slot, e.seq);
    if (f == nullptr) return;
    const uint32_t id = summary_id(e.name());
    if (e.slot < summary.worker_slot_count()) [[likely]] {
      f->entries.push_back(FrameEntry{id, worker, ns});
    } else {
      if (id >= f->spreads.size()) f->spreads.resize(id + 1);
      if (f->spreads[id].n == 0) f->touched.push_back(id);
      f->spreads[id].add(ns);
    }
  } catch (...) {
    broken = true;
  }
}

size_t TimeBufferManager::Impl::drain() {
  ++pass;
  calibrate();
  const size_t n = lane_count.load(std::memory_order_acquire);
  // A frame's end may be folded once everything posted before it has been
  // filed. Whatever was posted before an end that was published before these
  // loads is published before the loads in consume() below, so such ends
  // are safe now; ends published later wait for the next pass.
  std::array<uint64_t, kMaxLanes> settled;
  for (size_t i = 0; i < n; ++i) settled[i] = lanes[i]->published();
  size_t filed = 0;
  for (size_t i = 0; i < n; ++i) {
    LaneRec& l = *lanes[i];
    filed += l.consume(l.published(), [&](const TimeEntry& e, uint64_t at) { apply(l, e, at < settled[i]); });
  }
  if (!options.keep_frames && !broken) close_ready(false);
  return filed;
}

void TimeBufferManager::Impl::close_ready(bool everything) {
  bool closed_any = false;
  for (uint64_t s = 0; s < open.size(); ++s) {
    std::deque<OpenFrame>& frames = open[s];
    // How many frames to close: up to the last whose end is safe (an end
    // met later but before a safe end of the same slot happened before it).
    size_t limit = 0;
    for (size_t d = 0; d < frames.size(); ++d) {
      const OpenFrame& f = frames[d];
      if (f.end && (everything || f.end_pass < pass)) limit = d + 1;
    }
    for (size_t d = 0; d < limit && frames.front().end; ++d) {
      close(s, frames.front());
      if (spare_frames.size() < kSpareFrames) spare_frames.push_back(std::move(frames.front()));
      frames.pop_front();
      closed_any = true;
    }
  }
  if (closed_any) {
    // Lanes' cached frames may have closed.
    const size_t n = lane_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) lanes[i]->last_frame = nullptr;
  }
}

void TimeBufferManager::Impl::close(uint64_t slot, OpenFrame& f) {
  if (!f.start) fatalf("Slot {} processing was never started or was already finished", slot);
  const Duration total = elapsed_between(*f.start, *f.end);
  if (slot < summary.worker_slot_count()) {
    summary.add_frame(slot, clamp_ns(total), f.entries);
  } else {
    std::vector<std::pair<uint32_t, Spread>> per_name;
    per_name.reserve(f.touched.size());
    for (uint32_t id : f.touched) per_name.emplace_back(id, f.spreads[id]);
    summary.add_system_frame(slot, per_name);
  }
  last_total[slot] = total;
  ++closed_frames[slot];
  f.reset();
}

void TimeBufferManager::Impl::run() {
  size_t filed = 0;
  while (!closed.load(std::memory_order_acquire)) {
    if (filed < kBusyPass) wake.wait(kDrainPeriodUs);
    std::lock_guard<std::mutex> g(lock);
    filed = drain();
  }
  std::lock_guard<std::mutex> g(lock);
  drain();
}

TimeLane* TimeBufferManager::register_lane() {
  Impl& im = *impl_;
  std::lock_guard<std::mutex> g(im.registry_lock);
  const uint64_t serial = thread_serial();
  LaneRec* lane = nullptr;
  if (auto it = im.lane_of_thread.find(serial); it != im.lane_of_thread.end()) {
    lane = it->second;
  } else {
    const size_t n = im.lane_count.load(std::memory_order_relaxed);
    if (n < kMaxLanes) {
      im.lanes[n] = std::make_unique<LaneRec>();
      g_channel_allocations.fetch_add(1, std::memory_order_relaxed);
      lane = im.lanes[n].get();
      im.lane_count.store(n + 1, std::memory_order_release);
    }
    im.lane_of_thread.emplace(serial, lane);
  }
  t_time_lane = TimeLaneCache{id_, lane};
  return lane;
}

void TimeBufferManager::post_shared(const TimeEntry* entries, size_t n) {
  std::lock_guard<std::mutex> g(impl_->shared_lane_lock);
  LaneRec& l = *impl_->lanes[0];
  for (size_t i = 0; i < n; ++i) {
    // The shared lane's worker is whatever its last poster announced.
    if (entries[i].kind() == TimeEntry::kSetWorker) l.announced_worker = entries[i].value;
    push(l, entries[i]);
  }
}

void TimeBufferManager::nudge() { impl_->wake.signal(); }

void TimeBufferManager::wait_for_room() {
  Impl& im = *impl_;
  std::unique_lock<std::mutex> g(im.lock, std::try_to_lock);
  if (g.owns_lock()) {
    im.drain();
    return;
  }
  im.wake.signal();
  sched_yield();
}

uint64_t TimeBufferManager::monotonic_ns() { return mono_now_ns(); }

std::shared_ptr<TimeBufferManager> TimeBufferManager::new_async(size_t slots, size_t system_slots, bool use_rdtsc,
                                                                TimingOptions options) {
  // Entries carry the slot in 16 bits.
  if (slots > 0xFFFF) fatalf("Timing supports at most 65535 slots, {} requested", slots);
  std::shared_ptr<TimeBufferManager> m(new TimeBufferManager(use_rdtsc));
  m->impl_ = std::make_unique<Impl>(slots, system_slots, use_rdtsc, options);
  m->slot_count_ = slots;
  m->sequences_ = std::make_unique<std::atomic<uint64_t>[]>(slots);
  m->id_ = g_next_manager_id.fetch_add(1, std::memory_order_relaxed);
  Impl* impl = m->impl_.get();
  m->task_ticks_ = task_clock_ticks(use_rdtsc);
  impl->task_ticks = m->task_ticks_;
  if (impl->task_ticks) {
    impl->tick0 = __rdtsc();
    impl->mono0 = mono_now_ns();
    // A first ratio over 200 µs; every filing pass refines it over the
    // longer interval since.
    while (mono_now_ns() - impl->mono0 < 200'000) __builtin_ia32_pause();
    impl->calibrate();
  }
  try {
    impl->thread = std::thread([impl] {
      pthread_setname_np(pthread_self(), "timing");
      try {
        impl->run();
      } catch (...) {
        impl->thread_failed.store(true);
      }
    });
  } catch (const std::exception&) {
    fatal("failed to spawn thread");
  }
  return m;
}

TimeBufferManager::TimeBufferManager(bool use_rdtsc) : use_rdtsc_(use_rdtsc) {}

TimeBufferManager::~TimeBufferManager() { shutdown(); }

void TimeBufferManager::shutdown() {
  if (!impl_ || impl_->closed.exchange(true, std::memory_order_acq_rel)) return;
  impl_->wake.signal();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->thread_failed.load()) VLOG_WARN("controller thread panicked during shutdown");
}

namespace {
void warn_send_failed() { VLOG_WARN("failed to send timing request - controller may have shut down"); }
}  // namespace

uint32_t TimeBufferManager::name_id(std::string_view name) {
  std::lock_guard<std::mutex> g(impl_->names_lock);
  return impl_->names.intern(name);
}

void TimeBufferManager::start_slot_processing(uint64_t slot) {
  const TimeValue t = now();
  if (!impl_ || impl_->closed.load(std::memory_order_relaxed)) return warn_send_failed();
  check_slot(slot);
  const TimeEntry e{clock_word(t), TimeEntry::make_head(TimeEntry::kFrameStart, 0, t.is_ticks() ? TimeEntry::kTicks : 0),
                    static_cast<uint16_t>(slot), static_cast<uint16_t>(sequence(slot))};
  TimeLane* l = lane();
  if (l == nullptr) return post_shared(&e, 1);
  push(*l, e);
}

TimeBufferManager::TaskPoster TimeBufferManager::task_poster(uint64_t slot, uint64_t worker) {
  check_slot(slot);
  TaskPoster p;
  p.worker = worker;
  p.flags = (task_ticks_ ? TimeEntry::kTicks : 0) | (worker == kRuntimeWorker ? TimeEntry::kRuntime : 0);
  p.slot = static_cast<uint16_t>(slot);
  p.seq = static_cast<uint16_t>(sequence(slot));
  p.lane = lane();
  if (p.lane != nullptr && worker != kRuntimeWorker && worker != p.lane->announced_worker) {
    p.lane->announced_worker = worker;
    push(*p.lane, TimeEntry{worker, TimeEntry::make_head(TimeEntry::kSetWorker, 0, 0), 0, 0});
  }
  return p;
}

void TimeBufferManager::add_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration duration) {
  if (!impl_ || impl_->closed.load(std::memory_order_relaxed)) return warn_send_failed();
  check_slot(slot);
  TimeLane* l = lane();
  uint32_t id;
  if (l == nullptr) {
    id = impl_->intern(nullptr, name);
  } else {
    id = impl_->intern(static_cast<LaneRec*>(l), name);
  }
  post_task(slot, sequence(slot), id, worker, static_cast<uint64_t>(duration.count()), false);
}

void TimeBufferManager::frame_finished(uint64_t slot) {
  if (!impl_ || impl_->options.keep_frames) {
    auto r = finish_slot_processing(slot);
    if (!r.ok()) VLOG_WARN(fmt::format("Failed to finish slot {} timing: {}", slot, r.error()));
    return;
  }
  const TimeValue t = now();
  if (impl_->closed.load(std::memory_order_relaxed)) return warn_send_failed();
  check_slot(slot);
  const uint64_t seq = sequence(slot);
  const TimeEntry e{clock_word(t), TimeEntry::make_head(TimeEntry::kFrameEnd, 0, t.is_ticks() ? TimeEntry::kTicks : 0),
                    static_cast<uint16_t>(slot), static_cast<uint16_t>(seq)};
  TimeLane* l = lane();
  if (l == nullptr) {
    post_shared(&e, 1);
  } else {
    push(*l, e);
  }
  // The next frame's entries carry the next number. Only the thread that
  // ends the slot's frame writes it, and the next frame starts after this.
  sequences_[slot].store(seq + 1, std::memory_order_release);
}

varek_types::Result<SlotStats> TimeBufferManager::finish_slot_processing(uint64_t slot) {
  if (!impl_) return varek_types::Err{std::string("Async buffer not initialized")};
  const TimeValue t = now();
  if (impl_->closed.load(std::memory_order_acquire))
    return varek_types::Err{std::string("Failed to send request - controller may have shut down")};
  check_slot(slot);
  Impl& im = *impl_;
  if (!im.options.keep_frames) {
    const uint64_t seq = sequence(slot);
    frame_finished(slot);
    std::lock_guard<std::mutex> g(im.lock);
    im.drain();
    if (im.broken) return varek_types::Err{std::string("Failed to receive response from controller")};
    // This thread's own end: everything before this call has been filed.
    for (OpenFrame& f : im.open[slot])
      if (f.seq == static_cast<uint16_t>(seq) && f.end) f.end_pass = 0;
    im.close_ready(false);
    return SlotStats{slot, seq, nullptr, im.last_total[slot]};
  }
  std::lock_guard<std::mutex> g(im.lock);
  // Everything that happened before this call was posted before these loads.
  im.drain();
  if (im.broken) return varek_types::Err{std::string("Failed to receive response from controller")};
  try {
    SlotStats stats = im.buffer.finish_slot_processing_with_time(slot, t);
    sequences_[slot].store(sequence(slot) + 1, std::memory_order_release);
    return stats;
  } catch (...) {
    im.broken = true;
    return varek_types::Err{std::string("Failed to receive response from controller")};
  }
}

bool TimeBufferManager::lock_buffer(const TimeBuffer** out) {
  impl_->lock.lock();
  impl_->drain();
  if (impl_->broken) {
    impl_->lock.unlock();
    return false;
  }
  *out = &impl_->buffer;
  return true;
}

void TimeBufferManager::unlock_buffer() {
  // Leaving through an exception leaves the buffer in an unknown state.
  if (std::uncaught_exceptions() > 0) impl_->broken = true;
  impl_->lock.unlock();
}

void TimeBufferManager::print_stats(std::string_view title, const std::optional<std::string>& path,
                                    uint64_t exclude_frames) {
  if (impl_ && !impl_->options.keep_frames) {
    std::string text;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      impl_->drain();
      if (!impl_->broken) {
        // The run is over: every end met so far is complete.
        impl_->close_ready(true);
        if (exclude_frames != impl_->options.warm_up)
          VLOG_DEBUG("timing printout uses the warm-up count the collector was created with",
                     kv("requested", exclude_frames), kv("used", impl_->options.warm_up));
        text = stats_text(impl_->summary, title);
      }
    }
    if (impl_->broken) {
      VLOG_WARN("failed to print stats", kv("error", "Failed to acquire lock on time buffer"));
      return;
    }
    write_stats_text(text, path);
    return;
  }
  const bool ok = impl_ && with_buffer([&](const TimeBuffer& b) { b.print_stats(title, path, exclude_frames); });
  if (!ok) VLOG_WARN("failed to print stats", kv("error", "Failed to acquire lock on time buffer"));
}

void TimeBufferManager::write_json_report(const ReportEdges& edges, const std::string& path,
                                          uint64_t exclude_frames) {
  if (impl_ && !impl_->options.keep_frames) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->drain();
    if (impl_->broken) {
      VLOG_WARN("failed to write JSON report", kv("error", "Failed to acquire lock on time buffer"));
      return;
    }
    impl_->close_ready(true);
    telemetry::write_json_report(impl_->summary, edges, path);
    return;
  }
  const bool ok = impl_ && with_buffer([&](const TimeBuffer& b) { b.write_json_report(edges, path, exclude_frames); });
  if (!ok) VLOG_WARN("failed to write JSON report", kv("error", "Failed to acquire lock on time buffer"));
}

}  // namespace varek_core::telemetry
