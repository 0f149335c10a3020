#include "telemetry/time_buffer/time_buffer.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdlib>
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

namespace varek_core::telemetry {

static constexpr std::string_view kLogTarget = "varek_core::time_buffer";

namespace {

std::atomic<uint64_t> g_channel_allocations{0};

// Blocks of 256 entries (4 KiB), and their allocations counted so a test can
// check that the channel stops allocating once warmed up.
struct ChannelTraits : moodycamel::ConcurrentQueueDefaultTraits {
  static constexpr size_t BLOCK_SIZE = 256;
  static void* malloc(size_t size) {
    g_channel_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
  }
  static void free(void* ptr) { std::free(ptr); }
};

// Entries the channel holds before it needs a new block.
constexpr size_t kInitialChannelCapacity = 16 * 1024;
// The timing thread drains the lanes at this period, which bounds what piles
// up between finishes (resolution-thread slots only finish at the end).
constexpr int64_t kDrainPeriodUs = 1000;
// Producer threads with a lane of their own; later ones share lane 0.
constexpr size_t kMaxLanes = 256;
// Entries filed per dequeue call.
constexpr size_t kDrainBatch = 128;
// Names a lane remembers (direct-mapped by address).
constexpr size_t kLaneNameSlots = 4096;

// One channel entry: 16 bytes, four to a cache line. Every entry crosses from
// the producer's core to the filing one, and the producer writing over lines
// the other core has read stalls its next atomic instruction, so entry size
// is paid on the producer's hot path. Names therefore travel once per lane
// as a definition; task times carry the lane's number for the name.
struct Entry {
  // Tag values from kFirstTag up are record kinds; below, a task time whose
  // name is the lane's name number `tag`.
  enum Tag : uint32_t {
    kFirstTag = 0xFFFFFF00u,
    kStartSlot = kFirstTag,  // a = clock value, slot; the next entry's a = nanoseconds field
    kDefineName,             // a = characters, `worker` = name number; the next entry's a = length
    kWideWorker,             // a = worker of the next task time (one that does not fit `worker`)
  };
  static constexpr uint16_t kRuntimeCode = 0xFFFF;  // worker kRuntimeWorker
  static constexpr uint16_t kWideCode = 0xFFFE;     // worker in the preceding kWideWorker

  uint64_t a = 0;  // task time: duration in nanoseconds
  uint32_t tag = 0;
  uint16_t slot = 0;
  uint16_t worker = 0;
};
static_assert(sizeof(Entry) == 16);

using Channel = moodycamel::ConcurrentQueue<Entry, ChannelTraits>;

// One producer thread's part of the channel.
struct Lane {
  explicit Lane(Channel& q) : token(q), names(kLaneNameSlots) {}

  // Producer side: the owning thread only (lane 0: under its mutex).
  struct NameSlot {
    const char* data = nullptr;
    size_t size = 0;
    bool defined = false;
  };
  moodycamel::ProducerToken token;
  std::vector<NameSlot> names;  // name address -> number (the index), direct-mapped

  // Entries enqueued so far, released after the enqueue, so a reader that
  // sees a count can dequeue that many; multi-entry records are counted whole.
  alignas(64) std::atomic<uint64_t> posted{0};

  // Filing side, under the buffer lock.
  alignas(64) uint64_t filed = 0;
  std::vector<uint32_t> name_ids = std::vector<uint32_t>(kLaneNameSlots);  // name number -> interned id
  std::optional<Entry> held;       // first half of a two-entry record
  uint64_t wide_worker = 0;
};

// Unique for the process, so a thread's cached lane of a released manager is
// never mistaken for one of a new manager at the same address.
std::atomic<uint64_t> g_next_manager_id{1};

struct LaneCache {
  uint64_t manager = 0;
  Lane* lane = nullptr;  // nullptr with a matching manager: the shared lane 0
};
thread_local LaneCache t_lane;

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

}  // namespace

uint64_t timing_channel_allocations() { return g_channel_allocations.load(std::memory_order_relaxed); }

struct TimeBufferManager::Impl {
  Impl(size_t slots, size_t system_slots, bool use_rdtsc)
      : channel(kInitialChannelCapacity), buffer(slots, system_slots, use_rdtsc) {
    lanes[0] = std::make_unique<Lane>(channel);
    lane_count.store(1, std::memory_order_release);
  }

  const uint64_t id = g_next_manager_id.fetch_add(1, std::memory_order_relaxed);
  Channel channel;
  // lanes[0 .. lane_count) exist; an entry never changes once published.
  std::array<std::unique_ptr<Lane>, kMaxLanes> lanes;
  std::atomic<size_t> lane_count{0};
  std::mutex registry_lock;  // adding lanes
  std::unordered_map<uint64_t, Lane*> lane_of_thread;  // under registry_lock
  std::mutex shared_lane_lock;  // producers on lane 0

  std::mutex lock;
  bool broken = false;  // a holder failed mid-update: the buffer is no longer used; guarded by `lock`
  TimeBuffer buffer;             // guarded by `lock`

  std::atomic<bool> closed{false};
  moodycamel::LightweightSemaphore wake{0, 100};  // signalled by shutdown only
  std::atomic<bool> thread_failed{false};
  std::thread thread;

  void run();
  // Fatal for a slot number at or above N, on the caller's thread.
  void check_slot(uint64_t slot) const;
  void post_start(uint64_t slot, TimeValue t);
  void post_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration d);
  // Enqueues one record of one or more entries on the calling thread's lane.
  template <class Fill>
  void post(Fill&& fill);
  Lane* register_lane();
  // Under `lock`: files every entry posted so far, lane by lane.
  void drain();
  void drain_lane(Lane& lane, uint64_t until);
  void apply(Lane& lane, const Entry& e);
};

Lane* TimeBufferManager::Impl::register_lane() {
  std::lock_guard<std::mutex> g(registry_lock);
  const uint64_t serial = thread_serial();
  Lane* lane = nullptr;
  if (auto it = lane_of_thread.find(serial); it != lane_of_thread.end()) {
    lane = it->second;
  } else {
    const size_t n = lane_count.load(std::memory_order_relaxed);
    if (n < kMaxLanes) {
      lanes[n] = std::make_unique<Lane>(channel);
      lane = lanes[n].get();
      lane_count.store(n + 1, std::memory_order_release);
    }
    lane_of_thread.emplace(serial, lane);
  }
  t_lane = LaneCache{id, lane};
  return lane;
}

void TimeBufferManager::Impl::check_slot(uint64_t slot) const {
  const size_t n = buffer.slot_count();
  if (slot >= n) fatalf("Slot ID {} out of bounds (max: {})", slot, n == 0 ? 0 : n - 1);
}

template <class Fill>
void TimeBufferManager::Impl::post(Fill&& fill) {
  Lane* lane = t_lane.manager == id ? t_lane.lane : register_lane();
  std::unique_lock<std::mutex> shared;
  if (lane == nullptr) {
    shared = std::unique_lock<std::mutex>(shared_lane_lock);
    lane = lanes[0].get();
  }
  std::array<Entry, 4> entries;
  const size_t n = fill(*lane, entries);
  while (!channel.enqueue_bulk(lane->token, entries.begin(), n)) std::this_thread::yield();  // allocation failure
  lane->posted.store(lane->posted.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void TimeBufferManager::Impl::post_start(uint64_t slot, TimeValue t) {
  check_slot(slot);
  post([&](Lane&, std::array<Entry, 4>& e) {
    e[0] = Entry{t.value, Entry::kStartSlot, static_cast<uint16_t>(slot), 0};
    e[1] = Entry{t.nanos, 0, 0, 0};
    return size_t{2};
  });
}

void TimeBufferManager::Impl::post_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration d) {
  check_slot(slot);
  post([&](Lane& lane, std::array<Entry, 4>& e) {
    size_t n = 0;
    // A name's number is its slot in the lane's table. First use on this lane
    // (or after another name took the slot) defines it; the definition is
    // filed before every later entry of the lane, so reusing a number for
    // another name cannot touch entries already posted.
    const auto number = static_cast<uint32_t>(name_slot(name.data(), name.size()));
    Lane::NameSlot& known = lane.names[number];
    if (known.data != name.data() || known.size != name.size() || !known.defined) {
      known = Lane::NameSlot{name.data(), name.size(), true};
      e[n++] = Entry{reinterpret_cast<uintptr_t>(name.data()), Entry::kDefineName, 0, static_cast<uint16_t>(number)};
      e[n++] = Entry{name.size(), 0, 0, 0};
    }
    uint16_t code = Entry::kRuntimeCode;
    if (worker < Entry::kWideCode) {
      code = static_cast<uint16_t>(worker);
    } else if (worker != kRuntimeWorker) {
      e[n++] = Entry{worker, Entry::kWideWorker, 0, 0};
      code = Entry::kWideCode;
    }
    e[n++] = Entry{static_cast<uint64_t>(d.count()), number, static_cast<uint16_t>(slot), code};
    return n;
  });
}

void TimeBufferManager::Impl::drain() {
  const size_t n = lane_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    Lane& lane = *lanes[i];
    drain_lane(lane, lane.posted.load(std::memory_order_acquire));
  }
}

void TimeBufferManager::Impl::drain_lane(Lane& lane, uint64_t until) {
  std::array<Entry, kDrainBatch> batch;
  while (lane.filed < until) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kDrainBatch, until - lane.filed));
    const size_t got = channel.try_dequeue_bulk_from_producer(lane.token, batch.begin(), want);
    for (size_t i = 0; i < got; ++i) apply(lane, batch[i]);
    lane.filed += got;
    // Counted entries are in the queue; an empty answer is a stale view of it.
    if (got == 0) std::this_thread::yield();
  }
}

// Caller holds `lock`.
void TimeBufferManager::Impl::apply(Lane& lane, const Entry& e) {
  if (lane.held) {
    const Entry first = *std::exchange(lane.held, std::nullopt);
    if (broken) return;
    try {
      if (first.tag == Entry::kStartSlot) {
        buffer.start_slot_processing_with_time(first.slot, TimeValue{first.a, static_cast<uint32_t>(e.a)});
      } else {  // kDefineName
        const std::string_view name(reinterpret_cast<const char*>(first.a), static_cast<size_t>(e.a));
        lane.name_ids[first.worker] = buffer.names().intern(name);
      }
    } catch (...) {
      broken = true;
    }
    return;
  }
  switch (e.tag) {
    case Entry::kStartSlot:
    case Entry::kDefineName:
      lane.held = e;
      return;
    case Entry::kWideWorker:
      lane.wide_worker = e.a;
      return;
    default:
      break;
  }
  if (broken) return;
  const uint64_t worker = e.worker == Entry::kRuntimeCode ? kRuntimeWorker
                          : e.worker == Entry::kWideCode  ? lane.wide_worker
                                                          : e.worker;
  try {
    buffer.add_task_time_id(e.slot, lane.name_ids[e.tag], worker, Duration{static_cast<int64_t>(e.a)});
  } catch (...) {
    broken = true;
  }
}

void TimeBufferManager::Impl::run() {
  bool want_chunk = true;
  while (!closed.load(std::memory_order_acquire)) {
    // Touching a fresh chunk takes a while: done outside the lock.
    FrameArena::ChunkPtr chunk = want_chunk ? FrameArena::prepare_chunk() : nullptr;
    wake.wait(kDrainPeriodUs);
    std::lock_guard<std::mutex> g(lock);
    if (chunk) buffer.arena().add_spare(std::move(chunk));
    drain();
    want_chunk = buffer.arena().wants_spare();
  }
  std::lock_guard<std::mutex> g(lock);
  drain();
}

std::shared_ptr<TimeBufferManager> TimeBufferManager::new_async(size_t slots, size_t system_slots, bool use_rdtsc) {
  // Channel entries carry the slot in 16 bits.
  if (slots > 0xFFFF) fatalf("Timing supports at most 65535 slots, {} requested", slots);
  std::shared_ptr<TimeBufferManager> m(new TimeBufferManager(use_rdtsc));
  m->impl_ = std::make_unique<Impl>(slots, system_slots, use_rdtsc);
  Impl* impl = m->impl_.get();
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

void TimeBufferManager::start_slot_processing(uint64_t slot) {
  const TimeValue t = now();
  if (!impl_ || impl_->closed.load(std::memory_order_relaxed)) return warn_send_failed();
  impl_->post_start(slot, t);
}

void TimeBufferManager::add_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration duration) {
  if (!impl_ || impl_->closed.load(std::memory_order_relaxed)) return warn_send_failed();
  impl_->post_task_time(slot, name, worker, duration);
}

varek_types::Result<SlotStats> TimeBufferManager::finish_slot_processing(uint64_t slot) {
  if (!impl_) return varek_types::Err{std::string("Async buffer not initialized")};
  const TimeValue t = now();
  if (impl_->closed.load(std::memory_order_acquire))
    return varek_types::Err{std::string("Failed to send request - controller may have shut down")};
  std::lock_guard<std::mutex> g(impl_->lock);
  // Everything that happened before this call was posted before these loads.
  impl_->drain();
  if (impl_->broken) return varek_types::Err{std::string("Failed to receive response from controller")};
  try {
    return impl_->buffer.finish_slot_processing_with_time(slot, t);
  } catch (...) {
    impl_->broken = true;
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
  const bool ok = impl_ && with_buffer([&](const TimeBuffer& b) { b.print_stats(title, path, exclude_frames); });
  if (!ok) VLOG_WARN("failed to print stats", kv("error", "Failed to acquire lock on time buffer"));
}

void TimeBufferManager::write_json_report(const ReportEdges& edges, const std::string& path,
                                          uint64_t exclude_frames) {
  const bool ok = impl_ && with_buffer([&](const TimeBuffer& b) { b.write_json_report(edges, path, exclude_frames); });
  if (!ok) VLOG_WARN("failed to write JSON report", kv("error", "Failed to acquire lock on time buffer"));
}

}  // namespace varek_core::telemetry
