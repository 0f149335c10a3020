#pragma once
// State snapshots: a JSON picture of the runtime's slot tables, counters and
// queues, for diagnosing runs that stop making progress.
//
// Snapshots read atomics one at a time and take the slot-state, frame-slot
// and pending-frame locks only while copying, so a snapshot of a live run is
// not an atomic cut across threads. Safe to take from any thread while the
// run is live.
//
// SIGUSR1 (with --dump-state): on_sigusr1 only sets DUMP_REQUESTED; the
// detached "state-dump" watcher checks it every 200 ms and writes FILE.1,
// FILE.2, ... Several signals within one period give one snapshot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <varek_types/result.hpp>

namespace varek_core {

struct SharedData;
class VarekRt;

// Set by the SIGUSR1 handler, consumed by the watcher.
inline std::atomic<bool> DUMP_REQUESTED{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

class StateDumper {
 public:
  // The snapshot document (keys sorted at every level).
  static nlohmann::json dump_value(const SharedData& sd);
  static nlohmann::json dump_value(const VarekRt& rt);
  // The document with two-space indentation, no trailing newline. Fatal
  // "state JSON" if it cannot be serialised.
  static std::string dump(const SharedData& sd);
  static std::string dump(const VarekRt& rt);
};

// Async-signal-safe: a single atomic store.
void on_sigusr1(int signo);

// Writes `text` to `path`, replacing any previous file; the error text of the
// failed call otherwise.
varek_types::Result<varek_types::Unit> write_snapshot_file(const std::string& path, const std::string& text);

// One watcher step: if a snapshot was requested, write the next numbered one
// ("{path}.{n}", n from 1) and report it on standard error with the "[varek]"
// prefix. Returns whether a snapshot was requested. The watcher thread calls
// it every 200 ms.
class StateDumpWatcher {
 public:
  StateDumpWatcher(std::shared_ptr<VarekRt> rt, std::string path) : rt_(std::move(rt)), path_(std::move(path)) {}
  bool poll_once();
  uint64_t snapshots_taken() const { return counter_; }

 private:
  std::shared_ptr<VarekRt> rt_;  // kept alive for as long as the watcher runs
  std::string path_;
  uint64_t counter_ = 0;  // never reused, failed snapshots included
};

// Installs on_sigusr1 for SIGUSR1 and starts the detached "state-dump"
// watcher thread, which holds the runtime until the process exits. A thread
// that cannot start is fatal ("failed to spawn state-dump watcher").
void spawn_state_dump_watcher(std::shared_ptr<VarekRt> rt, std::string path);

}  // namespace varek_core
