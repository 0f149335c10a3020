// VarekRtBuilder::build: checks the settings and assembles SharedData.
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "graph/func_reg.hpp"
#include "runtime/execute.hpp"
#include "runtime/memory_estimate.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/resolution.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/varek_rt.hpp"
#include "scheduler/scheduler.hpp"
#include "telemetry/async_recorder.hpp"
#include "runtime/run_observer.hpp"
#include "telemetry/chrome_trace.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core {
namespace {

static constexpr std::string_view kLogTarget = "varek_core::runtime";

using varek_types::Err;

template <class T>
std::unique_ptr<T[]> make_atomics(size_t n, uint64_t value) {
  auto a = std::make_unique<T[]>(n);
  for (size_t i = 0; i < n; ++i) a[i].store(value, std::memory_order_relaxed);
  return a;
}

}  // namespace

SharedData* ExecutorGate::enter(size_t& token) {
  const uint64_t w = THIS_THREAD.worker_index;
  token = w < busy.size() - 1 ? static_cast<size_t>(w) : busy.size() - 1;
  busy[token].n.fetch_add(1, std::memory_order_seq_cst);
  SharedData* sd = shared.load(std::memory_order_seq_cst);
  if (sd == nullptr) busy[token].n.fetch_sub(1, std::memory_order_release);
  return sd;
}

void ExecutorGate::close_and_wait() {
  shared.store(nullptr, std::memory_order_seq_cst);
  for (Busy& b : busy)
    while (b.n.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

varek_types::Result<std::shared_ptr<VarekRt>, BuildError> VarekRtBuilder::build() {
  RuntimeConfig cfg = config;
  const uint64_t s = std::min(cfg.slots, cfg.max_frames);
  cfg.slots = s;
  if (s == 0) return Err{BuildError{"slots must be >= 1 (got 0)"}};
  if (cfg.shard.size == 0 || cfg.shard.rank >= cfg.shard.size)
    return Err{BuildError{fmt::format("shard rank {} of {} instances", cfg.shard.rank, cfg.shard.size)}};
  if (s > 64)
    return Err{BuildError{fmt::format(
        "Βάρεκ supports at most {} concurrent slots (got {}); this limit is enforced by the u64 completion bitmaps", 64,
        s)}};
  if (batch_queue_capacity == 0) return Err{BuildError{"batch_queue_capacity must be > 0 (got 0)"}};
  if (!compiled || !scheduler) return Err{BuildError{"a compiled graph and a scheduler are required"}};
  // A frame without tasks has nothing that could complete it.
  if (compiled->node_cache.empty()) return Err{BuildError{"the graph has no nodes: there is nothing to run"}};
  // Network input needs its hooks and at least one requested receiver thread;
  // checked before the core allocation replaces the requested count.
  if (compiled->graph.network_config) {
    if (auto err = check_network_request(*compiled->graph.network_config, cfg.receiver_threads))
      return Err{BuildError{*err}};
  }

  const GraphCompiled& plan = *compiled;
  const auto& nodes = plan.node_cache;
  const uint64_t n = nodes.size();

  // Everything below allocates per slot and instance: refuse a plan the
  // machine cannot hold before the first table exists.
  {
    const MemoryInputs mem{s, cfg.max_frames, batch_queue_capacity, cfg.recv_pool_size, cfg.shard.size};
    const uint64_t need = estimate_runtime_bytes(plan, mem);
    const std::optional<uint64_t> avail = available_memory ? available_memory : available_memory_bytes();
    if (avail) {
      if (auto refusal = memory_refusal(need, *avail, mem, total_instances(plan))) return Err{BuildError{*refusal}};
    }
    VLOG_DEBUG("runtime memory estimate", kv("bytes", need), kv("available", avail.value_or(0)));
  }
  if (std::getenv("VAREK_DISABLE_UNCHECKED_WRAPPERS") != nullptr) {
    VLOG_INFO("unchecked wrappers disabled via VAREK_DISABLE_UNCHECKED_WRAPPERS");
  } else {
    uint64_t selected = 0;
    for (const auto& e : nodes) selected += e.unchecked ? 1 : 0;
    VLOG_INFO("unchecked wrapper selection complete", kv("selected", selected), kv("total", n));
  }

  // The plan the runtime reads: built here, const once SharedData holds it.
  GraphCache cache;
  cache.plan = compiled;
  cache.counted.assign(n, 0);
  cache.resolve_on_worker.assign(n, 0);
  cache.template_has_custom.assign(n, 0);
  cache.condition_arg_positions.resize(n);
  for (uint64_t id = 0; id < n; ++id) {
    const NodeCacheEntry& e = nodes[id];
    // Start nodes are counted in the slot's pending tasks too: their
    // successors may listen to only some of their instances (or they have
    // none), and a frame must not complete while one of its start tasks has
    // yet to run. The reported total leaves them out.
    const bool counted = !e.condition_node;
    cache.counted[id] = counted;
    if (counted) cache.pending_tasks_per_frame += e.factor;
    if (counted && !e.initial) cache.total_tasks_per_frame += e.factor;
    if (e.condition_node) cache.total_cond_tasks_per_frame += e.factor;
    // Successors whose conditions need evaluating are resolved by the
    // resolution threads, conditional arguments included.
    bool any_conditional = false;
    for (const SuccEdge& edge : plan.successor_arena.of(id)) any_conditional |= edge.successor_is_conditional != 0;
    cache.resolve_on_worker[id] = e.no_conditional_successor && !any_conditional;
    for (const auto& v : e.arg_cache.template_args)
      if (v.is(varek_types::Tag::CustomType)) cache.template_has_custom[id] = 1;
    if (id < plan.graph.nodes.size()) cache.condition_arg_positions[id] = condition_arg_positions(plan.graph.nodes[id]);
  }
  cache.hot = build_hot_nodes(plan, cache.resolve_on_worker, !arg_templates_disabled(), cache.hot_constants,
                              cache.hot_group_reads);
  for (uint64_t id = 0; id < n; ++id) {
    const auto edges = plan.successor_arena.of(id);
    const bool plain = cache.resolve_on_worker[id] && !nodes[id].condition_node &&
                       std::all_of(edges.begin(), edges.end(), [](const SuccEdge& e) {
                         return (e.sole_arrival || e.countdown_whole) && !e.successor_is_fanout &&
                                !e.successor_is_conditional;
                       });
    const bool releases_one = std::all_of(edges.begin(), edges.end(), [&](const SuccEdge& e) {
      return e.sole_arrival || nodes[e.successor].factor == 1;
    });
    cache.hot[id].plain_successors = !plain          ? HotNode::kNotPlain
                                     : releases_one ? HotNode::kPlainOne
                                                    : HotNode::kPlainMany;
  }
  // Frames complete and restart on the thread that finishes them when no
  // resolution-thread work is involved: no conditions, no network input.
  // Timing, the timeline and the records observe whichever path runs
  // (runtime/run_observer.hpp): work no scheduler job covers gets its record
  // rows from the engine.
  const bool workers_resolve = std::all_of(cache.resolve_on_worker.begin(), cache.resolve_on_worker.end(),
                                           [](uint8_t v) { return v != 0; });
  cache.complete_on_any_thread = !plan.graph.network_config && workers_resolve;
  // Network frames likewise complete on the worker or receiver thread that
  // finishes them, without waking a resolution thread (a freed slot with
  // frames parked for it wakes one); recorded network runs keep the
  // resolution thread's rows.
  cache.complete_network_frames_in_place = plan.graph.network_config && !record && workers_resolve;
  // Workers keep the tasks they make ready (runtime/local_run.hpp) when
  // nothing depends on the scheduler's order.
  const bool one_priority =
      std::all_of(nodes.begin(), nodes.end(), [&](const NodeCacheEntry& e) { return e.priority == nodes[0].priority; });
  const bool no_ranges =
      std::all_of(nodes.begin(), nodes.end(), [](const NodeCacheEntry& e) { return e.affinity_group == 0; });
  cache.local_run = one_priority && no_ranges;
  if (plan.graph.post_nodes) {
    for (const Node& p : *plan.graph.post_nodes) cache.post_functions.push_back(func_reg::lookup(p.function));
  }

  const CoreAllocation& alloc = scheduler->allocation();
  if (alloc.system_threads == 0) {
    VLOG_WARN("core allocation left no resolution thread; running one", kv("requested", cfg.system_threads));
    cfg.system_threads = 1;
  } else {
    cfg.system_threads = alloc.system_threads;
  }
  cfg.receiver_threads = alloc.receiver_threads;
  cfg.workers = std::max<uint64_t>(1, alloc.worker_threads);
  cfg.core_offset = alloc.system_core_start;
  cfg.receiver_core_start = alloc.receiver_core_start;
  cfg.single_slot = s == 1;
  cache.sole_worker = cache.local_run && alloc.worker_threads == 1;
  cache.sole_counting_thread = cache.sole_worker && cache.complete_on_any_thread;
  std::shared_ptr<LockFreeResultMap> result_map;
  {
    std::vector<uint64_t> factors;
    factors.reserve(n);
    for (uint64_t k = 0; k < n && k < plan.graph.nodes.size(); ++k) factors.push_back(plan.graph.nodes[k].factor);
    result_map = std::make_shared<LockFreeResultMap>(std::move(factors), s);
    assign_hot_cells(cache.hot, *result_map);
  }
  // The frame as one program (runtime/compile/frame_program.hpp); `received`:
  // nodes whose values are in place before it runs.
  const auto frame_program_of = [&](std::span<const uint16_t> received) {
    std::vector<uint64_t> factors(n);
    for (uint64_t id = 0; id < n; ++id) factors[id] = nodes[id].factor;
    std::vector<uint16_t> starts;
    for (uint16_t id : plan.graph.initial_nodes)
      if (id < n && !nodes[id].is_network) starts.push_back(id);
    return build_frame_program(FrameProgramInputs{.hot = cache.hot,
                                                  .group_reads = cache.hot_group_reads,
                                                  .arena = &plan.successor_arena,
                                                  .factors = factors,
                                                  .start_nodes = starts,
                                                  .pending_tasks_per_frame = cache.pending_tasks_per_frame,
                                                  .bulk_ranges = !cfg.no_fanout_bulk},
                               received);
  };
  if (frame_program && cache.sole_counting_thread && cache.total_cond_tasks_per_frame == 0) {
    cache.program = frame_program_of({});
    VLOG_DEBUG("frame program", kv("steps", cache.program ? cache.program->steps.size() : 0));
  }
  // Network frames: the same with the packet node received rather than run.
  // Every thread admitting packets counts them off; the one that counts off
  // the last runs the program, alone. Slot priority parks packets of a
  // Buffering slot for the general path, so it keeps that path.
  if (frame_program && cache.sole_worker && cache.complete_network_frames_in_place &&
      cache.total_cond_tasks_per_frame == 0 && !cfg.slot_priority) {
    std::vector<uint16_t> received;
    for (uint16_t id = 0; id < n; ++id)
      if (nodes[id].is_network) received.push_back(id);
    cache.network_program = frame_program_of(received);
    VLOG_DEBUG("network frame program",
               kv("steps", cache.network_program ? cache.network_program->steps.size() : 0));
  }
  auto sd = std::make_shared<SharedData>(std::move(cache));
  sd->results.frame = std::move(result_map);
  sd->config = cfg;
  sd->use_rdtsc = use_rdtsc;

  if (timing)
    sd->telemetry.timing = telemetry::TimeBufferManager::new_async(
        cfg.system_threads + s, cfg.system_threads, use_rdtsc,
        telemetry::TimingOptions{.keep_frames = false, .warm_up = timing_warm_up});
  if (trace_frames) {
    telemetry::TraceConfig tc;
    tc.first_frame = trace_first_frame;
    tc.frame_count = *trace_frames;
    tc.epoch = start;
    tc.use_rdtsc = telemetry::task_clock_ticks(use_rdtsc);  // the observers' task clock
    tc.frame_slots = s;
    tc.resolution_threads = cfg.system_threads;
    for (uint64_t i = 0; i < alloc.worker_threads; ++i) tc.worker_cores.push_back(alloc.worker_core(i));
    uint64_t packets = 0;
    if (const auto& nc = plan.graph.network_config) {
      // A thread per socket, or fewer threads taking several sockets each.
      tc.receiver_threads = std::min(std::max<uint64_t>(cfg.receiver_threads, 1), nc->num_sockets);
      packets = nc->frame_packets;
    }
    tc.receiver_core_start = cfg.receiver_core_start;
    tc.max_events = telemetry::trace_event_budget(
        *trace_frames, 2 * (sd->cache.pending_tasks_per_frame + sd->cache.total_cond_tasks_per_frame) + packets + 2);
    sd->telemetry.trace = std::make_shared<telemetry::TraceCollector>(tc);
  }
  if (record) {
    if (!recorder) recorder = scheduler->recorder();
    if (!recorder) recorder = AsyncRecorder::create(cfg.system_threads + s + cfg.receiver_threads, 100);
    sd->telemetry.recorder = recorder;
  }
  sd->telemetry.start = start;
  sd->telemetry.observers = make_run_observers(*sd);

  const std::vector<uint64_t> deps = plan.graph.dependency_count_vec();
  auto counter = MultiThreadedCounter::create(s, deps, plan.graph.nodes);
  VLOG_DEBUG(fmt::format("\nDependencyCounter initialized:\n{}\n", counter->debug_info()));
  sd->exec.counter = counter;
  sd->completions.queue = std::make_unique<CompletionQueue>(
      batch_queue_capacity, cfg.workers + cfg.system_threads + cfg.receiver_threads + 4);
  sd->exec.scheduler = scheduler;
  if (plan.graph.post_nodes) {
    std::vector<uint64_t> factors;
    for (const Node& p : *plan.graph.post_nodes) factors.push_back(p.factor);
    sd->results.post = std::make_shared<LockFreeResultMap>(std::move(factors), 1);
  }
  sd->exec.strategy = std::make_shared<MultiSlotBatchStrategy>();

  SlotData& d = sd->slot_data;
  d.num_slots = s;
  d.num_nodes = n;
  d.slots = std::make_unique<SlotAtomics[]>(s);
  for (uint64_t k = 0; k < s; ++k) {
    d.slots[k].slot_pending_tasks.store(sd->cache.pending_tasks_per_frame, std::memory_order_relaxed);
    d.slots[k].slot_pending_cond_tasks.store(sd->cache.total_cond_tasks_per_frame, std::memory_order_relaxed);
  }
  d.remaining_spawns = make_atomics<std::atomic<uint64_t>>(s * n, 0);
  for (uint64_t k = 0; k < s; ++k)
    for (uint64_t id = 0; id < n; ++id)
      if (nodes[id].condition_node)
        d.remaining_spawns[k * n + id].store(stamp_word(0, static_cast<uint32_t>(nodes[id].factor)));
  d.fanout_counters = make_atomics<std::atomic<uint64_t>>(s * n, 0);
  d.table.init(s);

  if (plan.graph.network_config) {
    // Frame numbers past the tracked range are never tracked; the fates of
    // the tracked ones take a bounded window, whatever --max-frames is.
    // Frame numbers are the job's: a shard's frames spread over size times
    // its own count.
    const uint64_t own = cfg.max_frames > UINT64_MAX - s ? UINT64_MAX : s + cfg.max_frames;
    const uint64_t len = own > UINT64_MAX / cfg.shard.size ? UINT64_MAX : own * cfg.shard.size;
    sd->network.fates.init(len);
    if (cfg.shard.sharded()) sd->network.other_shard_seen.init(len);
    if (plan.graph.network_config->index_function) {
      sd->network.index_words = (plan.graph.network_config->frame_packets + 63) / 64;
      sd->network.received_indexes = make_atomics<std::atomic<uint64_t>>(s * sd->network.index_words, 0);
    }
    auto r = build_network(*sd, socket_recv_buf_bytes);
    if (!r.ok()) return Err{BuildError{r.error()}};
  }

  sd->gate = new ExecutorGate(cfg.workers);  // lives for the process, see ExecutorGate
  sd->gate->shared.store(sd.get(), std::memory_order_release);
  {
    ExecutorGate* gate = sd->gate;
    scheduler->set_node_executor([gate](const NodeTaskDesc& desc) {
      size_t token = 0;
      SharedData* shared = gate->enter(token);
      if (shared == nullptr) return;
      const NodeFn fn = desc.function != nullptr ? desc.function : shared->cache.hot[desc.task.node].function;
      run_task(*shared, desc.task, fn, desc.enqueue_ns, nullptr);
      gate->leave(token);
    });
  }
  return std::make_shared<VarekRt>(std::move(sd));
}

}  // namespace varek_core
