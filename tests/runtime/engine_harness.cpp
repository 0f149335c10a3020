/*
 * Runs a graph end to end through the scheduler and runtime, then judges the run by the calls its
 * probe functions logged. A test loads a graph, runs it under a set of options and hands the graph
 * and the log to the checker; the run consumes its copy of the graph, so the test keeps one for
 * checking. During a run the installed frame source reports a slot's current frame count, which
 * tells successive frames in one slot apart. The checker works out from the graph alone what an
 * instance should receive, without asking the runtime, so these argument rules must change
 * together with the engine's.
 */
#include "engine_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "graph/graph_gen.hpp"
#include "release_rules.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/dump.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/scheduler.hpp"

namespace engine_test {

using varek_core::CmTypes;
using varek_core::GraphSpec;
using varek_types::Tag;

std::string RunOptions::label() const {
  std::ostringstream o;
  // The int cast matters because kind is a uint8_t, which a stream would print as a character.
  // Flags appear when set, except frame_program, which shows up as no-program when it is off.
  o << "kind=" << int(kind) << " workers=" << workers << " slots=" << slots << " frames=" << frames
    << (coalesce_barriers ? " coalesce" : "") << (inline_continuation ? " inline" : "")
    << (no_fanout_bulk ? " no-fanout" : "") << (slot_priority ? " slot-priority" : "")
    << (frame_program ? "" : " no-program");
  return o.str();
}

GraphSpec load(const std::string& json, uint64_t workers) {
  auto r = varek_core::graph_gen::from_json_str(json, workers);
  if (!r.ok()) {
    // ADD_FAILURE marks the test failed without leaving it, so the caller carries on with an empty
    // graph.
    ADD_FAILURE() << "graph did not load: " << r.error();
    return {};
  }
  return std::move(r.value());
}

RunStats run_graph(GraphSpec spec, const RunOptions& opt) {
  RunStats stats;
  varek_core::SchedulerConfig sc;
  // Gathers the distinct worker ranges the nodes ask for. This has to happen before spec is moved
  // into compile below; with no ranges, the affinity setting keeps its default.
  std::set<varek_core::WorkerRangeSpec> specs;
  for (const auto& n : spec.graph.nodes)
    if (n.use_workers) specs.insert(*n.use_workers);
  if (!specs.empty()) sc.affinity = varek_core::WorkerAffinityConfig::from_worker_specs(specs, opt.workers);
  // The same instant is given to the builder as its start, so scheduler and runtime count time
  // from one origin.
  sc.epoch = std::chrono::steady_clock::now();
  sc.core_offset = 0;
  sc.workers = opt.workers;
  sc.system_threads = opt.system_threads;
  sc.receiver_threads = opt.receiver_threads;
  sc.record = opt.record;
  sc.kind = opt.kind;
  // Enough usable cores that the layout is the requested one; pinning to a
  // core that does not exist fails quietly.
  std::vector<uint64_t> cores(1 + opt.system_threads + opt.receiver_threads + opt.workers);
  // Numbers the cores from 0: with one system thread, no receiver and four workers the list is 0
  // to 5.
  std::iota(cores.begin(), cores.end(), 0);
  sc.usable_cores = cores;
  auto sched = varek_core::create_scheduler(sc);

  varek_core::VarekRtBuilder b;
  b.config.slots = opt.slots;
  b.config.max_frames = opt.frames;
  b.config.system_threads = opt.system_threads;
  b.config.receiver_threads = opt.receiver_threads;
  b.config.workers = opt.workers;
  b.config.max_runtime = opt.max_runtime;
  b.config.coalesce_barriers = opt.coalesce_barriers;
  b.config.inline_continuation = opt.inline_continuation;
  b.config.no_fanout_bulk = opt.no_fanout_bulk;
  b.config.slot_priority = opt.slot_priority;
  b.config.batching_size = opt.batching_size;
  b.config.sched_flush_threshold = opt.flush_threshold;
  b.config.poll_interval = opt.poll_interval;
  b.batch_queue_capacity = opt.batch_queue_capacity;
  b.timing = opt.timing;
  b.record = opt.record;
  b.config.record_frame = opt.record_frame;
  b.frame_program = opt.frame_program;
  b.scheduler = sched;
  b.start = sc.epoch;
  // Captures sched by reference, so it may be called only until the reset below.
  auto group_of = [&](const std::optional<varek_core::WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); };
  b.compiled = std::make_shared<varek_core::GraphCompiled>(varek_core::compile(std::move(spec), group_of));
  sched.reset();
  auto built = b.build();
  // A failed build is returned as text rather than failing the test, so a caller can expect it;
  // the other stats keep their defaults.
  if (!built.ok()) {
    stats.build_error = built.error().display();
    return stats;
  }
  stats.built = true;
  std::shared_ptr<varek_core::VarekRt> rt = std::move(built.value());
  if (opt.on_built) opt.on_built(rt);
  const varek_core::SharedData* shared = &rt->shared();
  // The lambda holds a raw pointer into the runtime, so it must be removed once the runtime is
  // gone. It is removed after rt.reset(), because tasks still finishing there may log calls.
  varek_probe::set_frame_source(
      [shared](uint64_t slot) { return shared->slot_data.at(slot).slot_frames.load(std::memory_order_acquire); });
  std::mutex done_lock;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> g(done_lock);
    // The predicate covers a run that ends before this wait begins. On a timeout the lock stays
    // held during the dump, so a run ending meanwhile blocks on done_lock and the process still
    // aborts.
    if (done_cv.wait_for(g, opt.watchdog, [&] { return done; })) return;
    std::fprintf(stderr, "run still going after %llds: %s\n%s\nstate:\n%s\n",
                 static_cast<long long>(opt.watchdog.count()), opt.label().c_str(), opt.context.c_str(),
                 varek_core::StateDumper::dump(*rt).c_str());
    std::abort();
  });
  const auto run_start = std::chrono::steady_clock::now();
  auto run = rt->run_impl(opt.stop);
  stats.run_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - run_start).count());
  stats.max_frame_latency_ns = rt->frame_latency().max_ns();
  {
    // Setting done under the lock keeps the change from slipping in between the watchdog's test of
    // the predicate and its sleep, which would lose the notification.
    std::lock_guard<std::mutex> g(done_lock);
    done = true;
  }
  done_cv.notify_one();
  // Must come before rt.reset(), since the watchdog dereferences rt for its dump and uses locals
  // of this function.
  watchdog.join();
  EXPECT_TRUE(run.ok());
  // These figures are copied out now because sd refers into the runtime, which is released below.
  const varek_core::SharedData& sd = rt->shared();
  stats.frames_completed = sd.telemetry.frames_completed.load();
  stats.slots = sd.config.slots;
  stats.workers = sd.config.workers;
  stats.total_tasks_per_frame = sd.cache.total_tasks_per_frame;
  stats.total_cond_tasks_per_frame = sd.cache.total_cond_tasks_per_frame;
  stats.frame_program = sd.cache.program.has_value();
  if (opt.record && !opt.record_csv.empty()) sd.exec.scheduler->write_record(opt.record_csv);
  rt.reset();  // waits for running tasks, then joins the workers with the scheduler
  varek_probe::set_frame_source({});
  return stats;
}

namespace {

// What one argument position must hold.
struct Expect {
  // Exact compares with value. Output wants what the given instance of pred returned, and
  // AnyOutput accepts the output of whichever instance of pred.
  enum Kind { Exact, Output, AnyOutput } kind = Exact;
  CmTypes value;
  uint16_t pred = 0;
  uint64_t instance = 0;
};

// The remainder keeps the sign of i + d, so running past the end wraps while running below zero
// usually stays negative and is read as None by the caller. With f = 4, i = 3 and d = 1 give 0,
// but i = 0 and d = -1 give -1. f must not be zero.
int64_t find_pred(int64_t i, int64_t d, uint64_t f) { return (i + d) % static_cast<int64_t>(f); }

// Lists what instance i of n should receive, in order. One graph argument can yield several
// entries, and conditional ones move to the end as None: a conditional argument, the constant 5
// and the index give 5, 2, None for i = 2.
std::vector<Expect> expected_args(const GraphSpec& spec, const varek_core::Node& n, uint64_t i, uint64_t workers) {
  const auto& nodes = spec.graph.nodes;
  std::vector<Expect> out;
  size_t conditional = 0;
  auto none = [] { return Expect{Expect::Exact, CmTypes::None(), 0, 0}; };
  // The group-table entry of (n, p): the last argument reading p decides.
  std::map<uint16_t, std::optional<uint64_t>> table;
  // Needs its own pass before the arguments are read, because a later argument can set the group
  // size that applies to an earlier one.
  for (const auto& a : n.args)
    if (a.pred_node && a.group_by && !a.indexes.empty()) table[*a.pred_node] = a.group_by;
  for (const auto& a : n.args) {
    if (a.condition) {
      ++conditional;
      continue;
    }
    const CmTypes& v = a.value;
    switch (v.tag()) {
      case Tag::Ref: {
        // Word 0 stands for the instance index and 1 for the worker count; higher words select an
        // object list. A single value is shared by the instances, otherwise they cycle: with three
        // values, instance 4 gets the second.
        const uint64_t k = v.as_word();
        if (k == 0) {
          out.push_back({Expect::Exact, CmTypes::Usize(i)});
        } else if (k == 1) {
          out.push_back({Expect::Exact, CmTypes::Usize(workers)});
        } else {
          const auto& vals = spec.objects[k];
          out.push_back({Expect::Exact, vals.size() == 1 ? vals[0] : vals[i % vals.size()]});
        }
        break;
      }
      case Tag::Dep:
      case Tag::Barrier:
        out.push_back(none());
        break;
      case Tag::Res: {
        const uint16_t p = *a.pred_node;
        const uint64_t f = nodes[p].factor;
        const size_t m = a.indexes.size();
        if (m == 0) {
          out.push_back(none());
        } else if (m == 1) {
          const int64_t d = a.indexes[0];
          int64_t j;
          // Group i / group_size of n reads the matching group of p, whose size g is p's own group
          // size, else the table entry, else all of p. With group size 2, g = 4, i = 5 and d = 1,
          // j is 2 * 4 + 1 = 9. There is no wrapping here, so a j of f or more becomes None.
          if (n.group_size && *n.group_size != 0) {
            uint64_t g = f;
            if (nodes[p].group_size) {
              g = *nodes[p].group_size;
            } else if (table[p]) {
              g = *table[p];
            }
            j = static_cast<int64_t>((i / *n.group_size) * g) + d;
          } else {
            j = find_pred(static_cast<int64_t>(i), d, f);
          }
          if (j < 0 || static_cast<uint64_t>(j) >= f) {
            out.push_back(none());
          } else {
            out.push_back({Expect::Output, {}, p, static_cast<uint64_t>(j)});
          }
        } else if (m == n.factor) {
          // As many indexes as n has instances gives one argument, not a list. The instance is
          // left at 0 and is not compared.
          out.push_back({Expect::AnyOutput, {}, p, 0});
        } else {
          // All or nothing: one index out of range replaces the whole group with a single None.
          // With f = 4 and offsets -1, 0, 1, instance 1 gets three outputs and instance 0 gets one
          // None, so the argument count depends on the instance.
          std::vector<Expect> vals;
          bool all = true;
          for (int64_t d : a.indexes) {
            const int64_t j = find_pred(static_cast<int64_t>(i), d, f);
            if (j < 0 || static_cast<uint64_t>(j) >= f) all = false;
            vals.push_back({Expect::Output, {}, p, static_cast<uint64_t>(j)});
          }
          if (all) {
            out.insert(out.end(), vals.begin(), vals.end());
          } else {
            out.push_back(none());
          }
        }
        break;
      }
      default:
        out.push_back({Expect::Exact, v});
    }
  }
  for (size_t k = 0; k < conditional; ++k) out.push_back(none());
  return out;
}

}  // namespace

std::string check_calls(const GraphSpec& spec, const std::vector<varek_probe::Call>& calls, uint64_t frames,
                        uint64_t workers, const std::vector<uint16_t>& skip) {
  // A listed node is relaxed for all its instances; running twice in a frame is still an error.
  return check_calls(spec, calls, frames, workers, [&](uint16_t node, uint64_t) {
    return std::find(skip.begin(), skip.end(), node) != skip.end() ? Runs::AtMostOnce : Runs::Once;
  });
}

std::string check_calls(const GraphSpec& spec, const std::vector<varek_probe::Call>& calls, uint64_t frames,
                        uint64_t workers, const std::function<Runs(uint16_t, uint64_t)>& runs) {
  std::ostringstream err;
  const auto& nodes = spec.graph.nodes;
  // Whether an instance may be missing from a frame.
  const auto optional = [&](uint64_t node) {
    // Answers for the whole node: one instance that is not Once makes it optional.
    for (uint64_t i = 0; i < nodes[node].factor; ++i)
      if (runs(static_cast<uint16_t>(node), i) != Runs::Once) return true;
    return false;
  };
  const auto name = [&](const varek_probe::Call& c) {
    return nodes[c.node].name + "[" + std::to_string(c.instance) + "]";
  };
  // Outputs must be unique over the whole run, since a received value is traced to its producer by
  // this map.
  std::unordered_map<uint64_t, size_t> by_output;
  // Calls by frame (the slot and generation of the task they ran in), then
  // by (node, instance).
  using Frame = std::pair<uint64_t, uint64_t>;
  std::map<Frame, std::map<std::pair<uint64_t, uint64_t>, size_t>> by_frame;
  for (size_t k = 0; k < calls.size(); ++k) {
    const auto& c = calls[k];
    // Comes first because name() indexes nodes with this id. The early returns here are for logs
    // that the later lookups could not work with; other findings are collected in err.
    if (c.node >= nodes.size()) return "call with an unknown node id";
    if (c.slot == ~0ull) return "call of " + name(c) + " outside any task";
    if (!by_output.emplace(c.output, k).second) return "two calls produced the same output";
    if (!by_frame[{c.slot, c.gen}].emplace(std::pair{c.node, c.instance}, k).second)
      err << name(c) << " ran twice in the frame of slot " << c.slot << " generation " << c.gen << "\n";
  }
  // Exactly once per frame (at most once for conditional nodes); a frame
  // whose calls are all of conditional nodes that skipped cannot be seen, so
  // only graphs with an unconditional probe node pin the number of frames.
  bool any_required = false;
  for (const auto& n : nodes)
    for (uint64_t i = 0; i < n.factor && !any_required; ++i)
      any_required = n.function == "probe" && runs(n.id, i) == Runs::Once;
  if (any_required ? by_frame.size() != frames : by_frame.size() > frames)
    err << "calls of " << by_frame.size() << " frames, expected " << frames << "\n";
  for (const auto& [frame, ran] : by_frame) {
    for (const auto& n : nodes) {
      if (n.function != "probe") continue;
      for (uint64_t i = 0; i < n.factor; ++i) {
        const Runs r = runs(n.id, i);
        const bool did = ran.count({n.id, i}) != 0;
        if ((r == Runs::Once && !did) || (r == Runs::Never && did))
          err << "node " << n.name << " instance " << i << (did ? " ran" : " did not run") << " in the frame of slot "
              << frame.first << " generation " << frame.second << "\n";
      }
    }
  }
  // The call of (node, instance) in the frame of call c, if it ran.
  const auto in_frame = [&](const varek_probe::Call& c, uint64_t node, uint64_t instance) -> const varek_probe::Call* {
    // The frame is already in the map, because each logged call was entered above, so this lookup
    // adds nothing.
    const auto& ran = by_frame[{c.slot, c.gen}];
    const auto it = ran.find({node, instance});
    return it == ran.end() ? nullptr : &calls[it->second];
  };
  for (const auto& c : calls) {
    const varek_core::Node& n = nodes[c.node];
    // Order: every predecessor instance the rules make this one wait for
    // returned, in the same frame, before it started.
    for (const release_rules::Need& need : release_rules::needs(nodes, n, c.instance)) {
      // Nodes running other functions leave no calls in the log, so their order cannot be checked.
      if (nodes[need.pred].function != "probe") continue;
      const varek_probe::Call* src = in_frame(c, need.pred, need.instance);
      if (!src) {
        if (!optional(need.pred))
          err << name(c) << " ran in a frame without " << nodes[need.pred].name << "[" << need.instance << "]\n";
        continue;
      }
      if (src->end > c.start)
        err << name(c) << " started (" << c.start << ") before " << name(*src) << " returned (" << src->end
            << ")\n";
    }
    // Values.
    const auto exp = expected_args(spec, n, c.instance, workers);
    // With a different count the positions no longer line up, so the values of this call are not
    // compared.
    if (exp.size() != c.args.size()) {
      err << name(c) << " got " << c.args.size() << " args, expected " << exp.size() << "\n";
      continue;
    }
    for (size_t a = 0; a < exp.size(); ++a) {
      const auto& e = exp[a];
      const CmTypes& got = c.args[a];
      if (e.kind == Expect::Exact) {
        if (!(got == e.value))
          err << name(c) << " arg " << a << " = " << got.debug_text() << ", expected " << e.value.debug_text() << "\n";
        continue;
      }
      // A conditional instance that did not run leaves None for its readers.
      if (got.is(Tag::None) && optional(e.pred)) {
        // None is acceptable only if the expected instance really was absent from this frame. For
        // AnyOutput no single instance is named, so None passes.
        if (e.kind == Expect::Output && in_frame(c, e.pred, e.instance))
          err << name(c) << " arg " << a << " = None, but " << nodes[e.pred].name << "[" << e.instance
              << "] ran in its frame\n";
        continue;
      }
      auto it = got.is(Tag::U64) ? by_output.find(got.as_u64()) : by_output.end();
      if (it == by_output.end()) {
        err << name(c) << " arg " << a << " = " << got.debug_text() << " is no predecessor output\n";
        continue;
      }
      const auto& src = calls[it->second];
      if (src.node != e.pred || (e.kind == Expect::Output && src.instance != e.instance))
        err << name(c) << " arg " << a << " came from " << name(src) << ", expected " << nodes[e.pred].name << "["
            << e.instance << "]\n";
      // Order is tested again from the value actually received, independently of the release
      // rules; times are compared only within one frame.
      if (src.slot != c.slot || src.gen != c.gen)
        err << name(c) << " arg " << a << " came from " << name(src) << " of another frame\n";
      else if (src.end > c.start)
        err << name(c) << " started before " << name(src) << ", whose value it holds, returned\n";
    }
  }
  std::string s = err.str();
  // Keeps the failure message readable when one fault repeats over many frames.
  if (s.size() > 2000) s = s.substr(0, 2000) + "...";
  return s;
}

}  // namespace engine_test
