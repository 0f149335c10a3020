#pragma once
// SharedData: the runtime state every runtime thread shares (main thread,
// resolution threads, workers, receivers, the snapshot watcher), in parts
// with one role each:
//  - cache: the plan, const once built;
//  - slot_data: per-slot counters (atomics, one line per slot) and the slot
//    table, which owns its lock order (runtime/slot_table.hpp);
//  - results: frame results, lock-free cells;
//  - completions: workers -> resolution threads;
//  - network: packet admission;
//  - exec: the scheduler and the dependency counter;
//  - telemetry: timing, records, trace, frame latency.
// Built once by VarekRtBuilder::build and never resized; each part says who
// may call what.

#include <atomic>
#include <cstdint>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/node_info.hpp"
#include "network/log_limiter.hpp"
#include "runtime/frame_fates.hpp"
#include "runtime/result_map.hpp"
#include "runtime/slot_table.hpp"
#include "common/event_count.hpp"
#include "graph/graph.hpp"
#include <concurrentqueue/concurrentqueue.h>

#include "runtime/completion_queue.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/compile/frame_program.hpp"
#include "runtime/compile/hot_node.hpp"
#include "runtime/dependency_counter.hpp"
#include "runtime/varek_rt.hpp"
#include "telemetry/latency_histogram.hpp"
#include "varek_types/cm_types.hpp"

namespace varek_core {

class Scheduler;
class AsyncRecorder;
class ResolutionStrategy;
class RunObservers;
struct NetworkState;  // receiver-side state, owned by the packet input code
namespace telemetry {
class TimeBufferManager;
class TraceCollector;
}

// A stamped word: generation (low 32 bits) in the high half, a count in the low half.
inline uint64_t stamp_word(uint32_t gen, uint32_t count) { return (uint64_t{gen} << 32) | count; }
inline uint32_t stamp_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
inline uint32_t count_of(uint64_t w) { return static_cast<uint32_t>(w); }

// Lets queued work and the node executor reach SharedData without keeping it
// alive. A gate is never freed (one per runtime), so a job that outlives the
// runtime can still look at it and see that the runtime is gone. Each worker
// announces itself in its own padded counter before touching SharedData;
// the runtime's destructor closes the gate and waits for those counters.
struct ExecutorGate {
  struct alignas(64) Busy {
    std::atomic<uint64_t> n{0};
  };
  explicit ExecutorGate(size_t workers) : busy(workers + 1) {}
  std::atomic<SharedData*> shared{nullptr};
  std::vector<Busy> busy;  // one per worker index, the last for any other thread

  // Returns the shared data and marks the calling thread busy, or nullptr.
  SharedData* enter(size_t& token);
  void leave(size_t token) { busy[token].n.fetch_sub(1, std::memory_order_release); }
  void close_and_wait();
};

// Who runs tasks and counts their dependencies. Set by the builder, then
// only called (each object says who may call what).
struct ExecCtx {
  std::shared_ptr<Scheduler> scheduler;
  // The concrete (final) type: the hot paths call it without a virtual dispatch.
  std::shared_ptr<MultiThreadedCounter> counter;
  std::shared_ptr<ResolutionStrategy> strategy;
};

// Frame results: the cells tasks write and their successors read. Lock-free;
// a cell is written by the one task instance that owns it and read by any
// thread (runtime/result_map.hpp).
struct FrameResults {
  std::shared_ptr<LockFreeResultMap> frame;  // per slot
  // Results of post nodes: one slot, cells per post node. Kept apart from the
  // frame map so post-node ids (numbered from 0) never collide with main nodes.
  std::shared_ptr<LockFreeResultMap> post;
};

// Completions: what workers hand the resolution threads. Any thread may
// push; the resolution threads pop (runtime/completion_queue.hpp).
struct Completions {
  std::unique_ptr<CompletionQueue> queue;
  // Tasks that handed their wait back. Re-submitted by the resolution
  // threads, behind the work already queued: a worker re-submitting its own
  // task could take it again at once (the pool runs a thread's newest task
  // first; the custom channels do not order items across producers) and
  // starve the task it waits for.
  moodycamel::ConcurrentQueue<NodeInfo> deferred;
  // Wakes idle resolution threads: completions or deferred tasks queued, a
  // slot flagged for checking, the last frame done, shutdown.
  EventCount wake;
  std::atomic<uint64_t> initial_claim{0};  // CAS 0 -> 1: the resolution thread that starts the first frames
};

// The plan the runtime reads: the compiled graph and what the builder derived
// from it. Const once SharedData holds it, so any thread may read it.
struct GraphCache {
  std::shared_ptr<const GraphCompiled> plan;
  // Instances of the nodes that are neither start nodes nor condition nodes
  // (what snapshots report).
  uint64_t total_tasks_per_frame = 0;
  uint64_t total_cond_tasks_per_frame = 0;
  // A slot's initial pending count: total_tasks_per_frame plus the start
  // nodes' instances that are not conditional.
  uint64_t pending_tasks_per_frame = 0;
  // Per node: completions count against slot_pending_tasks.
  std::vector<uint8_t> counted;
  // Per node: successors are resolved on the worker (no successor is a
  // condition node); otherwise completions go to the resolution threads.
  std::vector<uint8_t> resolve_on_worker;
  // The thread whose completion ends a frame also completes the slot and
  // starts the next frame (otherwise a resolution thread does).
  bool complete_on_any_thread = false;
  // Network input: a worker or receiver thread that finishes a frame
  // completes its slot (other threads flag it for a resolution thread).
  bool complete_network_frames_in_place = false;
  // Workers keep the tasks they make ready and run them themselves.
  bool local_run = false;
  // One worker thread runs every task (and keeps its ready tasks).
  bool sole_worker = false;
  // The one worker is the only thread that counts dependencies: it runs
  // every task, every node resolves its successors on it (no conditions, no
  // network input) and frames complete on it. Its countdowns then need no
  // locked instructions (MultiThreadedCounter::count_down_whole).
  bool sole_counting_thread = false;
  // Per node: the template holds a CustomType (bulk tasks swap in AnyHeld views).
  std::vector<uint8_t> template_has_custom;
  // Per node: positions of conditional arguments (ascending).
  std::vector<std::vector<size_t>> condition_arg_positions;
  // Post nodes' functions (the registry's, looked up by name); absent: not found.
  std::vector<std::optional<varek_types::NodeFn>> post_functions;
  // Per node: the line a worker reads per task (runtime/compile/hot_node.hpp).
  std::vector<HotNode> hot;
  // The simple nodes' constant arguments (HotArg::Const) and grouped reads (HotArg::ResGrouped).
  std::vector<varek_types::CmTypes> hot_constants;
  std::vector<HotGroupRead> hot_group_reads;
  // The sole worker's frame as one task (runtime/compile/frame_program.hpp);
  // absent: frames start as their start tasks.
  std::optional<FrameProgram> program;
  // The same for network frames: the thread that stores a frame's last packet
  // hands the rest of the frame to the worker as one task (packet admission).
  std::optional<FrameProgram> network_program;

  const std::vector<NodeCacheEntry>& nodes() const { return plan->node_cache; }
  const SuccessorArena& arena() const { return plan->successor_arena; }
  const std::vector<std::vector<varek_types::CmTypes>>& objects() const { return plan->objects; }
  const Graph& graph() const { return plan->graph; }
};

// Pending packet kept while its frame has no slot (filled by the packet code).
struct PendingPacket {
  uint64_t core_id = 0;
  varek_types::CmTypes payload;
  std::chrono::steady_clock::time_point received_at;
  uint64_t socket_id = 0;  // socket it arrived on (for its warnings)
};

// Packet admission: receiver threads and resolution threads admit packets
// into slots; the counters and flags are atomics, the parked frames are
// behind pending_lock (taken after the slot table's frame list when both are
// needed, see runtime/slot_table.hpp).
struct NetworkInfra {
  std::atomic<bool> receive_finished{false};
  std::atomic<uint64_t> frames_received{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> parked_packets{0};
  // Packets thrown away because their frame was dropped (parked ones included).
  std::atomic<uint64_t> dropped_frame_packets{0};
  // Packets of frames that would have started after the run was stopped.
  std::atomic<uint64_t> packets_after_stop{0};
  // Datagrams still queued on the sockets when the receivers stopped before
  // every frame was in.
  std::atomic<uint64_t> unread_at_stop{0};
  // Packets of timed-out frames filled in as None (never arrived).
  std::atomic<uint64_t> missing_packets{0};
  // Limits the "frame dropped" warnings.
  LogLimiter drop_log;
  // Dropped and finished (completed in a slot) frames of a recent window;
  // only set up with a network configuration. The views read them by frame
  // number.
  FrameFates fates;
  FrameFateView frame_dropped{fates, FrameFateView::Fate::Dropped};
  FrameFateView frame_finished{fates, FrameFateView::Fate::Finished};
  // Packets of frames another shard owns (FrameShard), and those frames,
  // each counted at its first packet seen (other_shard_seen, a window of
  // frame numbers like `fates`).
  std::atomic<uint64_t> other_shard_packets{0};
  std::atomic<uint64_t> other_shard_frames{0};
  FrameFates other_shard_seen;
  // Per slot, one bit per in-frame index already admitted for its frame
  // (index_words words per slot); only with an index function.
  std::unique_ptr<std::atomic<uint64_t>[]> received_indexes;
  uint64_t index_words = 0;
  mutable std::mutex pending_lock;
  std::map<uint64_t, std::vector<PendingPacket>> pending_frames;
  // Frames whose parked packets a thread is admitting again; each keeps an
  // empty entry in pending_frames meanwhile.
  std::atomic<uint64_t> reinjecting{0};
  // Sockets, channels and receiver threads' inputs.
  std::shared_ptr<NetworkState> state;
};

// The per-slot counters, one cache line per slot.
struct alignas(64) SlotAtomics {
  std::atomic<uint64_t> gen{0};
  std::atomic<uint64_t> slot_pending_tasks{0};
  std::atomic<uint64_t> slot_pending_cond_tasks{0};
  std::atomic<uint64_t> slot_inflight{0};
  std::atomic<uint64_t> packet_count{0};
  std::atomic<uint64_t> slot_frames{~uint64_t{0}};
  // steady_clock time (ns) the slot's frame started: the frame-latency histogram's start.
  std::atomic<uint64_t> frame_start_ns{0};
  std::atomic<bool> slot_check{false};
  std::atomic<bool> packet_complete{false};
};

struct SlotData {
  uint64_t num_slots = 0;
  uint64_t num_nodes = 0;
  std::unique_ptr<SlotAtomics[]> slots;
  std::atomic<uint64_t> active_mask{0};
  std::atomic<uint64_t> last_assigned_slot{0};
  // Per slot, per node stamped words (index slot * num_nodes + node).
  std::unique_ptr<std::atomic<uint64_t>[]> remaining_spawns;
  std::unique_ptr<std::atomic<uint64_t>[]> fanout_counters;

  // Frame assignment, slot states and parked packets, behind their locks.
  SlotTable table;

  // Next self-generated frame of this instance, counted 0, 1, 2, ...;
  // config.shard maps it to the job's frame number.
  std::atomic<uint64_t> next_frame{0};
  // Start tasks of the first frames not yet handed to the scheduler (each
  // counted off just before it is): while some are left, a sole worker must
  // not restart later frames ahead of them, and one of them is still to
  // come to wake it.
  std::atomic<uint64_t> unqueued_start_tasks{0};
  // Set once when the run is stopped early: no frame gets a slot from then
  // on, while the frames already holding one may still finish.
  std::atomic<bool> no_new_frames{false};

  SlotAtomics& at(uint64_t s) { return slots[s]; }
  const SlotAtomics& at(uint64_t s) const { return slots[s]; }
  uint32_t gen32(uint64_t s) const { return static_cast<uint32_t>(slots[s].gen.load(std::memory_order_acquire)); }
};

struct Telemetry {
  std::chrono::steady_clock::time_point start;
  std::atomic<uint64_t> jobs_recorded{0};
  std::atomic<uint64_t> frames_completed{0};
  std::shared_ptr<telemetry::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
  // --trace: the timeline's events.
  std::shared_ptr<telemetry::TraceCollector> trace;
  // Whatever of the above observes the engine; null when nothing does.
  std::shared_ptr<RunObservers> observers;
  // Start-to-completion time of every completed frame (always on).
  telemetry::LatencyHistogram frame_latency;
  // Network input: arrival of a frame's last datagram to its completion.
  telemetry::LatencyHistogram last_packet_latency;
};

struct SharedData {
  explicit SharedData(GraphCache plan) : cache(std::move(plan)) {}

  RuntimeConfig config;
  ExecCtx exec;
  FrameResults results;
  Completions completions;
  const GraphCache cache;  // the compiled plan and what the builder derived from it
  NetworkInfra network;
  SlotData slot_data;
  std::atomic<bool> shutdown{false};
  Telemetry telemetry;
  bool use_rdtsc = false;
  ExecutorGate* gate = nullptr;  // never freed, see ExecutorGate

  const Graph& graph() const { return cache.graph(); }
  uint64_t post_slot() const { return config.slots + config.system_threads; }
  bool has_network() const { return cache.graph().network_config != nullptr; }
  bool all_frames_done() const {
    return telemetry.frames_completed.load(std::memory_order_acquire) >= config.max_frames;
  }
};

}  // namespace varek_core
