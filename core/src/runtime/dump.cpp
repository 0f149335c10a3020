/*
 * Turns the runtime's shared state into a JSON document and, on request, writes it to a numbered
 * file. Control starts in a signal handler that raises a flag; a background thread polls that
 * flag, builds the document from SharedData, saves it and reports the outcome on standard error.
 * The flag is the one thing the handler and the thread share, so locking, allocation and file work
 * stay out of signal context. A snapshot file that cannot be written is reported and the run goes
 * on, while a failing standard error or serialisation is fatal.
 */
#include "runtime/dump.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"

namespace varek_core {

namespace {

// Upper bound on the sleep before a request is noticed, scheduling delay aside; a snapshot still
// being written adds its own time.
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);

// Returns JSON rather than a string so that a slot without a known state shows as null.
nlohmann::json state_text(const std::vector<SlotState>& states, uint64_t s) {
  // The caller loops to num_slots, not to the size of the copied table, so a shorter table must
  // not be indexed past its end.
  if (s >= states.size()) return nullptr;
  switch (states[s]) {
    case SlotState::Active:
      return "active";
    case SlotState::Buffering:
      return "buffering";
    case SlotState::Inactive:
      return "inactive";
  }
  return nullptr;
}

// A short write and a failed flush both count as failure, since buffered text may only hit the
// error when flushed.
void to_stderr(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    fatal("failed printing to stderr");
  }
}

}  // namespace

nlohmann::json StateDumper::dump_value(const SharedData& sd) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const SlotData& d = sd.slot_data;

  // 1. Copy the tables out under their read locks (announced, so a worker
  // restarting frames lets this thread in).
  auto [states, frame_slots] = d.table.copy_for_outside_reader();

  // 2. Per slot.
  nlohmann::json slots = nlohmann::json::array();
  // The states were copied earlier and these atomics are read now, so on a live run one row can
  // pair an older state with a newer frame.
  for (uint64_t s = 0; s < d.num_slots; ++s) {
    const SlotAtomics& a = d.at(s);
    const uint64_t frame = a.slot_frames.load(relaxed);
    // All bits set marks a slot without a frame; it becomes null instead of 18446744073709551615.
    slots.push_back({{"frame_id", frame == ~uint64_t{0} ? nlohmann::json(nullptr) : nlohmann::json(frame)},
                     {"generation", a.gen.load(relaxed)},
                     {"needs_check", a.slot_check.load(relaxed)},
                     {"packet_complete", a.packet_complete.load(relaxed)},
                     {"packet_count", a.packet_count.load(relaxed)},
                     {"pending_cond_tasks", a.slot_pending_cond_tasks.load(relaxed)},
                     {"pending_tasks", a.slot_pending_tasks.load(relaxed)},
                     {"processing_count", a.slot_inflight.load(relaxed)},
                     {"slot", s},
                     {"state", state_text(states, s)}});
  }

  // 3. Graph, configuration, progress, scheduler. A runtime still being
  // assembled may lack its plan, queue or scheduler: those read as zero.
  const uint64_t nodes = sd.cache.plan ? sd.cache.plan->graph.nodes.size() : 0;
  nlohmann::json graph{{"nodes", nodes},
                       {"total_cond_tasks_per_frame", sd.cache.total_cond_tasks_per_frame},
                       {"total_tasks_per_frame", sd.cache.total_tasks_per_frame}};
  nlohmann::json config{{"max_frames", sd.config.max_frames},
                        {"slots", sd.config.slots},
                        {"system_threads", sd.config.system_threads},
                        {"workers", sd.config.workers}};
  nlohmann::json progress{{"frames_completed", sd.telemetry.frames_completed.load(relaxed)},
                          {"jobs_recorded", sd.telemetry.jobs_recorded.load(relaxed)},
                          {"shutdown", sd.shutdown.load(relaxed)}};
  const Scheduler* sched = sd.exec.scheduler.get();
  nlohmann::json scheduler{
      {"batch_queue_len", sd.completions.queue ? uint64_t{sd.completions.queue->size_approx()} : uint64_t{0}},
      {"total_completed", sched ? sched->total_completed() : uint64_t{0}},
      {"total_spawned", sched ? sched->total_spawned() : uint64_t{0}}};

  // 4. Slot data.
  nlohmann::json running = nlohmann::json::array();
  // Both elements are numbers, so the braces build a two-element array: frame 7 in slot 2 becomes
  // [7, 2].
  for (const auto& [frame, slot] : frame_slots) running.push_back({frame, slot});
  // The mask is hex text, so 5 appears as "0x5" and no JSON reader can round a large 64-bit value.
  nlohmann::json slot_data{{"active_bitmap", fmt::format("0x{:x}", d.active_mask.load(relaxed))},
                           {"last_assigned", d.last_assigned_slot.load(relaxed)},
                           {"running_frames", std::move(running)}};

  // 5. Network: the pending-frame buffer is ordered by frame number.
  const NetworkInfra& n = sd.network;
  nlohmann::json parked = nlohmann::json::array();
  {
    // Held just long enough to copy the keys. The counters below are read after release, so
    // parked_packets may not match parked_frames exactly.
    std::lock_guard<std::mutex> g(n.pending_lock);
    for (const auto& entry : n.pending_frames) parked.push_back(entry.first);
  }
  nlohmann::json network{{"dropped_frames", n.dropped_frames.load(relaxed)},
                         {"frames_received", n.frames_received.load(relaxed)},
                         {"parked_frames", std::move(parked)},
                         {"parked_packets", n.parked_packets.load(relaxed)},
                         {"receive_finished", n.receive_finished.load(relaxed)}};

  // 6. Assemble (nlohmann::json objects keep their keys sorted).
  return nlohmann::json{{"config", std::move(config)},     {"graph", std::move(graph)},
                        {"network", std::move(network)},   {"progress", std::move(progress)},
                        {"scheduler", std::move(scheduler)}, {"slot_data", std::move(slot_data)},
                        {"slots", std::move(slots)}};
}

nlohmann::json StateDumper::dump_value(const VarekRt& rt) { return dump_value(rt.shared()); }

std::string StateDumper::dump(const SharedData& sd) {
  try {
    return dump_value(sd).dump(2);
  } catch (const nlohmann::json::exception&) {
    fatal("state JSON");
  }
}

std::string StateDumper::dump(const VarekRt& rt) { return dump(rt.shared()); }

// Relaxed order is enough because the flag publishes no other data.
void on_sigusr1(int /*signo*/) { DUMP_REQUESTED.store(true, std::memory_order_relaxed); }

varek_types::Result<varek_types::Unit> write_snapshot_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return varek_types::Err{std::string(std::strerror(errno))};
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved before fclose, which can overwrite errno.
  const int write_errno = errno;
  // fclose comes first in the condition so the file is closed even after a short write. It can
  // also fail by itself when flushing buffered data, and then its own errno is reported; after a
  // short write the saved one is.
  if (std::fclose(f) != 0 || !wrote) {
    return varek_types::Err{std::string(std::strerror(wrote ? errno : write_errno))};
  }
  return varek_types::Unit{};
}

bool StateDumpWatcher::poll_once() {
  // The flag is cleared before the snapshot is taken, so a signal arriving during the write stays
  // pending for the next poll.
  if (!DUMP_REQUESTED.exchange(false, std::memory_order_relaxed)) return false;
  ++counter_;
  const std::string path = fmt::format("{}.{}", path_, counter_);
  auto written = write_snapshot_file(path, StateDumper::dump(*rt_));
  if (written) {
    to_stderr(fmt::format("[varek] state snapshot written to {}\n", path));
  } else {
    to_stderr(fmt::format("[varek] state snapshot failed: {}\n", written.error()));
  }
  return true;
}

void spawn_state_dump_watcher(std::shared_ptr<VarekRt> rt, std::string path) {
  ::signal(SIGUSR1, on_sigusr1);
  try {
    // The closure owns the watcher, and mutable is needed because poll_once advances its counter.
    std::thread t([watcher = StateDumpWatcher(std::move(rt), std::move(path))]() mutable {
      pthread_setname_np(pthread_self(), "state-dump");
      for (;;) {
        std::this_thread::sleep_for(kWatchPeriod);
        watcher.poll_once();
      }
    });
    // Destroying a std::thread that is still joinable would terminate the process.
    t.detach();
  } catch (const std::exception&) {
    fatal("failed to spawn state-dump watcher");
  }
}

}  // namespace varek_core
