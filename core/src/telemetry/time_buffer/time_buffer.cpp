#include "telemetry/time_buffer/time_buffer.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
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

// Default traits, but block allocations are counted so a test can check that
// the request channel stops allocating once warmed up.
struct ChannelTraits : moodycamel::ConcurrentQueueDefaultTraits {
  static void* malloc(size_t size) {
    g_channel_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
  }
  static void free(void* ptr) { std::free(ptr); }
};

// Requests kept before the channel needs a new block: about a millisecond of
// task times on a busy graph.
constexpr size_t kInitialChannelCapacity = 64 * 1024;
// Without a finish to answer, the timing thread drains the channel at this
// period, so producers never pay for a wake-up.
constexpr int64_t kDrainPeriodUs = 1000;

struct Reply {
  std::optional<SlotStats> stats;
  moodycamel::LightweightSemaphore done{0, 100};
};

struct Request {
  enum class Kind : uint8_t { AddTaskTime, StartSlot, FinishSlot, Shutdown };
  Kind kind = Kind::Shutdown;
  uint64_t ticket = 0;  // position in the global request order
  uint64_t slot = 0;
  uint64_t worker = 0;
  std::string_view name;  // storage outlives the manager (header contract)
  Duration duration{0};
  TimeValue time;
  Reply* reply = nullptr;  // FinishSlot: lives on the waiting caller's stack
};

struct LaterTicket {
  bool operator()(const Request& a, const Request& b) const { return a.ticket > b.ticket; }
};

}  // namespace

uint64_t timing_channel_allocations() { return g_channel_allocations.load(std::memory_order_relaxed); }

struct TimeBufferManager::Impl {
  Impl(size_t slots, size_t system_slots, bool use_rdtsc)
      : queue(kInitialChannelCapacity), buffer(slots, system_slots, use_rdtsc) {}

  // Producers: any thread. Consumer: the timing thread only.
  moodycamel::ConcurrentQueue<Request, ChannelTraits> queue;
  // Signalled by finish and shutdown requests; add/start do not wake.
  moodycamel::LightweightSemaphore wake{0, 100};
  // The queue is FIFO per producer only. Every request takes a ticket before
  // it is enqueued and the timing thread applies them in ticket order, so a
  // request that happened before another (on any thread) is applied first.
  // Relaxed is enough: the counter's modification order follows
  // happens-before.
  std::atomic<uint64_t> next_ticket{0};

  std::mutex lock;
  bool poisoned = false;  // a holder failed mid-update; guarded by `lock`
  TimeBuffer buffer;      // guarded by `lock`

  std::atomic<bool> closed{false};
  // Finish callers between their `closed` check and their enqueue; the timing
  // thread waits for them before it ends so none is left without a reply.
  std::atomic<uint32_t> finishers_in_flight{0};
  std::atomic<bool> thread_failed{false};
  std::thread thread;

  void run();
  void apply(Request& r);
  // Takes a ticket and enqueues. Never leaves a gap in the ticket order.
  void post(Request& r) {
    r.ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
    while (!queue.enqueue(r)) std::this_thread::yield();  // only on allocation failure
  }
};

// Caller holds `lock`.
void TimeBufferManager::Impl::apply(Request& r) {
  if (poisoned) {
    if (r.reply != nullptr) r.reply->done.signal();  // no value: the caller reports it
    return;
  }
  try {
    switch (r.kind) {
      case Request::Kind::StartSlot:
        buffer.start_slot_processing_with_time(r.slot, r.time);
        break;
      case Request::Kind::AddTaskTime:
        buffer.add_task_time(r.slot, r.name, r.worker, r.duration);
        break;
      case Request::Kind::FinishSlot:
        r.reply->stats.emplace(buffer.finish_slot_processing_with_time(r.slot, r.time));
        r.reply->done.signal();
        break;
      case Request::Kind::Shutdown:
        break;
    }
  } catch (...) {
    poisoned = true;
    if (r.reply != nullptr && !r.reply->stats) r.reply->done.signal();
  }
}

void TimeBufferManager::Impl::run() {
  moodycamel::ConsumerToken token(queue);
  // Requests that arrived ahead of their turn.
  std::vector<Request> early_storage;
  early_storage.reserve(1024);
  std::priority_queue<Request, std::vector<Request>, LaterTicket> early(LaterTicket{}, std::move(early_storage));
  uint64_t next = 0;
  bool stopping = false;

  const auto handle = [&](Request& r) {
    ++next;
    if (r.kind == Request::Kind::Shutdown) {
      stopping = true;
    } else {
      apply(r);
    }
  };

  while (!stopping) {
    Request r;
    // One lock per batch of requests, not per request.
    std::unique_lock<std::mutex> batch(lock);
    while (!stopping && queue.try_dequeue(token, r)) {
      if (r.ticket != next) {
        early.push(r);
        continue;
      }
      handle(r);
      while (!stopping && !early.empty() && early.top().ticket == next) {
        Request e = early.top();
        early.pop();
        handle(e);
      }
    }
    batch.unlock();
    if (stopping) break;
    // With requests held back, the missing one is being enqueued right now.
    wake.wait(early.empty() ? kDrainPeriodUs : 20);
  }

  // Finish callers that passed the `closed` check still get an answer; then
  // whatever is left is applied in ticket order.
  while (finishers_in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  std::vector<Request> rest;
  while (!early.empty()) {
    rest.push_back(early.top());
    early.pop();
  }
  for (Request r; queue.try_dequeue(token, r);) rest.push_back(r);
  std::sort(rest.begin(), rest.end(), [](const Request& a, const Request& b) { return a.ticket < b.ticket; });
  std::lock_guard<std::mutex> g(lock);
  for (Request& r : rest) {
    if (r.kind != Request::Kind::Shutdown) apply(r);
  }
}

std::shared_ptr<TimeBufferManager> TimeBufferManager::new_async(size_t slots, size_t system_slots, bool use_rdtsc) {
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
  if (!impl_ || impl_->closed.exchange(true, std::memory_order_seq_cst)) return;
  Request r;
  r.kind = Request::Kind::Shutdown;
  impl_->post(r);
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
  Request r;
  r.kind = Request::Kind::StartSlot;
  r.slot = slot;
  r.time = t;
  impl_->post(r);
}

void TimeBufferManager::add_task_time(uint64_t slot, std::string_view name, uint64_t worker, Duration duration) {
  if (!impl_ || impl_->closed.load(std::memory_order_relaxed)) return warn_send_failed();
  Request r;
  r.kind = Request::Kind::AddTaskTime;
  r.slot = slot;
  r.worker = worker;
  r.name = name;
  r.duration = duration;
  impl_->post(r);
}

varek_types::Result<SlotStats> TimeBufferManager::finish_slot_processing(uint64_t slot) {
  if (!impl_) return varek_types::Err{std::string("Async buffer not initialized")};
  const TimeValue t = now();
  Reply reply;
  Request r;
  r.kind = Request::Kind::FinishSlot;
  r.slot = slot;
  r.time = t;
  r.reply = &reply;

  // seq_cst pairs with shutdown(): either this caller sees `closed`, or the
  // timing thread sees it in flight and waits for its request.
  impl_->finishers_in_flight.fetch_add(1, std::memory_order_seq_cst);
  const bool sent = !impl_->closed.load(std::memory_order_seq_cst);
  if (sent) impl_->post(r);
  impl_->finishers_in_flight.fetch_sub(1, std::memory_order_seq_cst);
  if (!sent) return varek_types::Err{std::string("Failed to send request - controller may have shut down")};
  impl_->wake.signal();

  reply.done.wait();
  if (!reply.stats) return varek_types::Err{std::string("Failed to receive response from controller")};
  return std::move(*reply.stats);
}

bool TimeBufferManager::lock_buffer(const TimeBuffer** out) {
  impl_->lock.lock();
  if (impl_->poisoned) {
    impl_->lock.unlock();
    return false;
  }
  *out = &impl_->buffer;
  return true;
}

void TimeBufferManager::unlock_buffer() {
  // Leaving through an exception leaves the buffer in an unknown state.
  if (std::uncaught_exceptions() > 0) impl_->poisoned = true;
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
