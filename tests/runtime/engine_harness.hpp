#pragma once
// Runs graphs end to end through the library (scheduler, compile, build,
// run) and checks the probe module's call log against the graph.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "probe_functions.hpp"
#include "runtime/varek_rt.hpp"

namespace engine_test {

struct RunOptions {
  uint8_t kind = 2;  // 0/1 pool, 2 custom
  uint64_t workers = 1;
  uint64_t system_threads = 1;
  uint64_t receiver_threads = 0;  // network graphs need at least one
  uint64_t slots = 1;
  uint64_t frames = 1;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  bool slot_priority = false;
  bool timing = false;
  bool record = false;
  std::optional<uint64_t> record_frame;  // with record: only this frame
  std::string record_csv;                // with record: the rows are written here after the run
  bool frame_program = true;  // the builder may use one (one worker, plain graph)
  uint64_t batching_size = 1;
  uint64_t flush_threshold = 3;
  uint64_t batch_queue_capacity = 65536;
  std::optional<uint64_t> max_runtime;
  std::optional<varek_core::StopPredicate> stop;
  std::optional<std::chrono::milliseconds> poll_interval;
  // Called with the built runtime just before it runs (its sockets are bound
  // by then); whoever keeps the pointer keeps the runtime alive.
  std::function<void(const std::shared_ptr<varek_core::VarekRt>&)> on_built;
  // A run still going after this long is reported (options, `context`, the
  // state snapshot) and the process aborts, instead of hanging the suite.
  std::chrono::seconds watchdog{120};
  std::string context;        // e.g. the graph's JSON
  std::string label() const;  // for failure messages
};

struct RunStats {
  bool built = false;
  std::string build_error;  // display text when not built
  uint64_t frames_completed = 0;
  uint64_t slots = 0;          // effective
  uint64_t workers = 0;        // effective
  uint64_t total_tasks_per_frame = 0;
  uint64_t total_cond_tasks_per_frame = 0;
  uint64_t run_ns = 0;                // run_impl's wall time
  uint64_t max_frame_latency_ns = 0;  // slowest frame, start to completion
  bool frame_program = false;         // frames ran by a frame program
};

// Loads a graph from JSON text (fails the test on a load error).
varek_core::GraphSpec load(const std::string& json, uint64_t workers);

// Creates the scheduler, compiles, builds and runs; releases the runtime and
// the scheduler before returning, so every task has finished.
RunStats run_graph(varek_core::GraphSpec spec, const RunOptions& opt);

// Checks the probe log for `frames` frames of `graph`. Frames are told apart
// by the slot and generation each call ran in. Every instance of every probe
// node ran exactly once in each frame; each argument holds the expected value
// (constants, objects, $index, $workers, None for Dep/barrier/conditional
// arguments, the right predecessor instance's output for Res arguments), a
// value of the call's own frame; and every predecessor instance the release
// rules (tests/support/release_rules.hpp) make the call wait for returned, in
// the call's frame, before the call started. Nodes listed in `skip` are not
// required to run (conditional nodes), and their readers may receive None
// where an instance did not run. Empty string: fine.
std::string check_calls(const varek_core::GraphSpec& spec, const std::vector<varek_probe::Call>& calls,
                        uint64_t frames, uint64_t workers, const std::vector<uint16_t>& skip = {});

// How often an instance runs in each frame.
enum class Runs { Once, Never, AtMostOnce };
// As above, with each instance's expectation given by `runs` (node id, instance).
std::string check_calls(const varek_core::GraphSpec& spec, const std::vector<varek_probe::Call>& calls,
                        uint64_t frames, uint64_t workers, const std::function<Runs(uint16_t, uint64_t)>& runs);

}  // namespace engine_test
