#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
// The channel library synchronises with standalone fences, which g++ flags
// under ThreadSanitizer; tests/tsan.supp explains how that is handled.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "telemetry/async_recorder.hpp"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::async_recorder";
// Pause between collection passes. Collection only moves rows from the
// channels into the map, so the interval bounds memory in the channels, not
// correctness; the stop request interrupts it.
constexpr auto kCollectInterval = std::chrono::milliseconds(1);

using Sink = moodycamel::ConcurrentQueue<Record>;
using RecordMap = std::unordered_map<uint64_t, std::vector<Record>>;

}  // namespace

struct AsyncRecorder::State {
  std::vector<std::unique_ptr<Sink>> sinks;
  std::atomic<bool> stop{false};
  // Set before the collector's last pass: later records are dropped at once
  // instead of piling up in channels nobody reads.
  std::atomic<bool> closed{false};

  std::mutex wake_mu;
  std::condition_variable wake_cv;

  std::mutex final_mu;                     // guards final_records
  std::optional<RecordMap> final_records;  // published once by the collector

  std::mutex join_mu;  // guards collector
  std::thread collector;

  void collect(RecordMap& map) {
    Record batch[64];
    for (auto& sink : sinks) {
      size_t n;
      while ((n = sink->try_dequeue_bulk(batch, std::size(batch))) != 0)
        for (size_t i = 0; i < n; ++i) map[batch[i].slot].push_back(batch[i]);
    }
  }

  void run_collector() {
    RecordMap map;
    while (!stop.load(std::memory_order_acquire)) {
      collect(map);
      std::unique_lock lk(wake_mu);
      wake_cv.wait_for(lk, kCollectInterval, [&] { return stop.load(std::memory_order_acquire); });
    }
    closed.store(true, std::memory_order_release);
    collect(map);
    std::lock_guard lk(final_mu);
    final_records = std::move(map);
  }

  // Stops the collector and waits until its last pass is published.
  void stop_and_join() {
    {
      std::lock_guard lk(wake_mu);
      stop.store(true, std::memory_order_release);
    }
    wake_cv.notify_all();
    std::lock_guard lk(join_mu);
    if (collector.joinable()) collector.join();
  }
};

namespace {
// The calling thread's record sink. The token is per thread and per channel;
// `state` keeps the channel alive for as long as the token exists (members
// are destroyed in reverse order, so the token goes first).
struct SinkHandle {
  std::shared_ptr<AsyncRecorder::State> state;
  Sink* sink = nullptr;
  std::optional<moodycamel::ProducerToken> token;

  void reset() {
    token.reset();
    sink = nullptr;
    state.reset();
  }
};
thread_local SinkHandle WORKER_RECORDER;
}  // namespace

AsyncRecorder::AsyncRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<AsyncRecorder> AsyncRecorder::create(std::size_t sinks, uint64_t /*flush_interval_ms*/) {
  auto state = std::make_shared<State>();
  state->sinks.reserve(sinks);
  for (std::size_t i = 0; i < sinks; ++i) state->sinks.push_back(std::make_unique<Sink>());
  try {
    state->collector = std::thread([s = state.get()] { s->run_collector(); });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return std::shared_ptr<AsyncRecorder>(new AsyncRecorder(std::move(state)));
}

AsyncRecorder::~AsyncRecorder() { state_->stop_and_join(); }

std::size_t AsyncRecorder::producer_count() const { return state_->sinks.size(); }

varek_types::Result<varek_types::Unit> AsyncRecorder::write_to_csv(const std::string& path) {
  state_->stop_and_join();
  std::optional<RecordMap> map;
  {
    std::lock_guard lk(state_->final_mu);
    map.swap(state_->final_records);
  }
  if (!map) {
    VLOG_DEBUG("no records collected");
    return varek_types::Unit{};
  }
  if (map->empty()) {
    VLOG_DEBUG("no records to write");
    return varek_types::Unit{};
  }

  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return varek_types::Err{fmt::format("cannot create '{}': {}", path, std::strerror(errno))};
  std::vector<char> buffer(8192);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());

  std::string line;
  line.reserve(160);
  uint64_t written = 0;
  bool ok = std::fputs("slot,job_id,start_ns,end_ns,worker,task_id,index\n", f) >= 0;
  for (const auto& [slot, rows] : *map) {
    for (const Record& r : rows) {
      if (!ok) break;
      line.clear();
      fmt::format_to(std::back_inserter(line), "{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns,
                     r.worker, r.task_id, r.index);
      ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
      ++written;
    }
  }
  int err = ok ? 0 : errno;
  if (std::fflush(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return varek_types::Err{fmt::format("cannot write '{}': {}", path, std::strerror(err))};
  VLOG_INFO("records written", kv("total_written", written), kv("path", path));
  return varek_types::Unit{};
}

void set_worker_recorder(const std::shared_ptr<AsyncRecorder>& recorder, std::size_t sink) {
  WORKER_RECORDER.reset();
  if (!recorder || sink >= recorder->state_->sinks.size()) return;
  WORKER_RECORDER.state = recorder->state_;
  WORKER_RECORDER.sink = WORKER_RECORDER.state->sinks[sink].get();
  WORKER_RECORDER.token.emplace(*WORKER_RECORDER.sink);
}

void clear_worker_recorder() { WORKER_RECORDER.reset(); }

bool has_worker_recorder() { return WORKER_RECORDER.sink != nullptr; }

void submit_record(const Record& r) {
  SinkHandle& h = WORKER_RECORDER;
  if (!h.sink || h.state->closed.load(std::memory_order_relaxed)) return;
  h.sink->enqueue(*h.token, r);
}

}  // namespace varek_core
