/*
 * Collects per-thread trace events during a run and turns them into Chrome trace-event JSON. A
 * recording call fills an Event and appends it to a Lane written by its own thread; lanes are
 * linked lists of Chunks drawn from one shared event budget, and only registering a lane or naming
 * a track takes the lock. collect() reads what each lane has published, converts the raw clock
 * readings to nanoseconds since the run's epoch, pairs frame begins with ends and returns a
 * TraceData. The writer half knows nothing of the collector: it sorts a TraceData by time and
 * streams it through one template to an ostream, a string or a file.
 */
#include "telemetry/chrome_trace.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "common/thread_role.hpp"
#include "telemetry/time_buffer/time_buffer.hpp"

namespace varek_core::telemetry {

// ---- Writer ----

namespace {

// Output is built in a string and handed to the sink in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 16;

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Microseconds with all nanosecond digits: 1234567 ns -> "1234.567".
void append_us(std::string& out, uint64_t ns) { fmt::format_to(std::back_inserter(out), "{}.{:03}", ns / 1000, ns % 1000); }

// Falls back to the number for ids past the end of the name table, so a short or empty table still
// gives every task a label.
std::string node_name(const TraceData& d, uint16_t node) {
  return node < d.node_names.size() ? d.node_names[node] : fmt::format("node {}", node);
}

// Timed events in time order. At equal times a frame opens before the tasks
// it holds and closes after them, and an enclosing task comes before the
// tasks nested in it.
struct Ordered {
  uint64_t ts;
  int rank;       // 0 frame begin, 1 task or step, 2 packet, 3 frame end
  uint64_t dur;   // longer first among equals
  int kind;       // 0 task, 1 step, 2 packet, 3 frame begin, 4 frame end
  // Index into the TraceData vector that `kind` selects; a frame has two entries with the same
  // index, one of kind 3 and one of kind 4.
  size_t i;
};

// Formats the whole trace into one reused buffer and calls `sink` with each piece. Pieces are cut
// only between events, so one can exceed kFlushBytes by the length of the last event; the sink
// must use or copy the text before returning, since the buffer is cleared afterwards.
template <class Sink>
void write_trace(const TraceData& d, Sink&& sink) {
  std::string out;
  out.reserve(kFlushBytes + 1024);
  bool first = true;
  // Writes the separator owed to the previous event, so the last event gets no trailing comma. The
  // size check comes after it, which means a flushed piece may end in a comma and the next starts
  // with an object.
  auto begin_event = [&] {
    if (!first) out += ",\n";
    first = false;
    if (out.size() >= kFlushBytes) {
      sink(out);
      out.clear();
    }
  };
  // Leaves the object open after a comma: the caller must go on with a field and write the closing
  // brace itself. Doubled braces are fmt's escape for a single one.
  auto head = [&](std::string_view ph, std::string_view cat, uint64_t tid) {
    fmt::format_to(std::back_inserter(out), R"({{"ph":"{}","cat":"{}","pid":{},"tid":{},)", ph, cat, d.pid, tid);
  };

  out += "{\"traceEvents\":[\n";
  begin_event();
  fmt::format_to(std::back_inserter(out), R"({{"ph":"M","name":"process_name","pid":{},"tid":0,"args":{{"name":)",
                 d.pid);
  append_json_string(out, d.process_name);
  out += "}}";
  std::vector<const TraceTrack*> tracks;
  for (const TraceTrack& t : d.tracks) tracks.push_back(&t);
  // Sorts pointers because `d` is const and the names need no copy.
  std::sort(tracks.begin(), tracks.end(), [](const TraceTrack* a, const TraceTrack* b) { return a->tid < b->tid; });
  for (const TraceTrack* t : tracks) {
    begin_event();
    fmt::format_to(std::back_inserter(out), R"({{"ph":"M","name":"thread_name","pid":{},"tid":{},"args":{{"name":)",
                   d.pid, t->tid);
    append_json_string(out, t->name);
    out += "}}";
    // The sort index equals the track id, which makes a viewer list the tracks in id order.
    begin_event();
    fmt::format_to(std::back_inserter(out),
                   R"({{"ph":"M","name":"thread_sort_index","pid":{},"tid":{},"args":{{"sort_index":{}}}}})", d.pid,
                   t->tid, t->tid);
  }

  std::vector<Ordered> order;
  order.reserve(d.tasks.size() + d.steps.size() + d.packets.size() + 2 * d.frames.size());
  // Subtracting the smaller of end and start keeps the unsigned duration from wrapping: 300 to 500
  // gives 200, while an end of 300 before a start of 500 gives 300 - 300 = 0.
  for (size_t i = 0; i < d.tasks.size(); ++i)
    order.push_back({d.tasks[i].start_ns, 1, d.tasks[i].end_ns - std::min(d.tasks[i].end_ns, d.tasks[i].start_ns), 0, i});
  for (size_t i = 0; i < d.steps.size(); ++i)
    order.push_back({d.steps[i].start_ns, 1, d.steps[i].end_ns - std::min(d.steps[i].end_ns, d.steps[i].start_ns), 1, i});
  for (size_t i = 0; i < d.packets.size(); ++i) order.push_back({d.packets[i].ts_ns, 2, 0, 2, i});
  for (size_t i = 0; i < d.frames.size(); ++i) {
    order.push_back({d.frames[i].begin_ns, 0, 0, 3, i});
    order.push_back({d.frames[i].end_ns, 3, 0, 4, i});
  }
  // Being stable, the sort keeps insertion order for full ties, so a task precedes a step with the
  // same start and duration. Across frames, one that begins at 1000 is written before another that
  // ends at 1000.
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.dur > b.dur;
  });

  for (const Ordered& o : order) {
    begin_event();
    switch (o.kind) {
      case 0: {
        const TraceTask& t = d.tasks[o.i];
        head("X", "task", t.tid);
        out += "\"name\":";
        append_json_string(out, node_name(d, t.node));
        out += ",\"ts\":";
        append_us(out, t.start_ns);
        out += ",\"dur\":";
        // Uses the clamped duration from the ordering pass, not end minus start, which could wrap.
        append_us(out, o.dur);
        fmt::format_to(std::back_inserter(out), R"(,"args":{{"instance":{},"frame":{},"slot":{}}}}})", t.instance,
                       t.frame, t.slot);
        break;
      }
      case 1: {
        const TraceStep& s = d.steps[o.i];
        head("X", "runtime", s.tid);
        out += "\"name\":";
        append_json_string(out, s.name);
        out += ",\"ts\":";
        append_us(out, s.start_ns);
        out += ",\"dur\":";
        append_us(out, o.dur);
        out += "}";
        break;
      }
      case 2: {
        const TracePacket& p = d.packets[o.i];
        head("i", "packet", p.tid);
        // Scope "t" ties the instant mark to its thread's track.
        out += R"("name":"packet","s":"t","ts":)";
        append_us(out, p.ts_ns);
        fmt::format_to(std::back_inserter(out), R"(,"args":{{"frame":{},"index":{},"socket":{}}}}})", p.frame, p.index,
                       p.socket);
        break;
      }
      // Frames are async events, matched by category and id instead of by nesting on a thread.
      // They can therefore overlap each other and begin and end on different tracks.
      default: {
        const TraceFrame& f = d.frames[o.i];
        const bool begin = o.kind == 3;
        head(begin ? "b" : "e", "frame", begin ? f.begin_tid : f.end_tid);
        fmt::format_to(std::back_inserter(out), R"("name":"frame","id":{},"ts":)", f.frame);
        append_us(out, begin ? f.begin_ns : f.end_ns);
        fmt::format_to(std::back_inserter(out), R"(,"args":{{"slot":{}}}}})", f.slot);
        break;
      }
    }
  }
  // Closes the array and hands over the remainder, so the sink is called at least once even for an
  // empty trace.
  out += "\n],\"displayTimeUnit\":\"ns\"}\n";
  sink(out);
}

}  // namespace

void write_chrome_trace(std::ostream& out, const TraceData& data) {
  write_trace(data, [&](const std::string& piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
}

std::string chrome_trace_json(const TraceData& data) {
  std::string text;
  write_trace(data, [&](const std::string& piece) { text += piece; });
  return text;
}

// Keeps the first error and skips later writes, though formatting runs to its end. The file is
// closed on the error path too, and a partly written file is left in place.
varek_types::Result<varek_types::Unit> write_chrome_trace_file(const std::string& path, const TraceData& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return varek_types::Err{fmt::format("cannot create '{}': {}", path, std::strerror(errno))};
  int err = 0;
  write_trace(data, [&](const std::string& piece) {
    // A short write need not set errno; EIO then stands in, so that `err` is nonzero and the
    // failure is reported.
    if (err == 0 && std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) err = errno ? errno : EIO;
  });
  // Buffered data may reach the disk only here or in fclose, so both results count as write
  // errors.
  if (std::fflush(f) != 0 && err == 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) return varek_types::Err{fmt::format("cannot write '{}': {}", path, std::strerror(err))};
  return varek_types::Unit{};
}

// ---- Collection ----

namespace {

// Values of Event::kind. They differ from the numbers in Ordered::kind: a packet is 4 here and 2
// there.
enum Kind : uint8_t { kTask, kStep, kFrameBegin, kFrameEnd, kPacket };

// Starts at 1 so that the zero in a fresh LaneRef matches no collector. Ids are not reused, so a
// lane cached for a destroyed collector cannot be taken for one of a new collector at the same
// address.
std::atomic<uint64_t> g_next_collector_id{1};

uint64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A clock reading as one number: nanoseconds of the monotonic clock, or ticks.
uint64_t raw(TimeValue t) { return t.is_ticks() ? t.value : t.value * 1'000'000'000ull + t.nanos; }

}  // namespace

// One fixed 48-byte layout for all kinds, with fields reused by kind. collect() must decode each
// field just as the recording method filled it.
struct TraceCollector::Event {
  uint64_t t0 = 0;  // raw run clock; steady ns for packets
  // End of a task or step on the run clock; for a packet, the receiver thread's number.
  uint64_t t1 = 0;
  uint64_t frame = 0;
  uint64_t a = 0;  // task instance, packet index, step name characters
  uint32_t b = 0;  // slot, packet socket, step name length
  uint32_t tid = 0;
  uint16_t node = 0;
  uint8_t kind = 0;
};

// A block of a lane's events. The budget is counted in units of kUnit
// events; a lane takes up to kMaxUnits units at a time, so a busy thread's
// block is 2 MiB: one transparent huge page where the kernel grants them,
// and one page fault instead of 512.
struct TraceCollector::Chunk {
  static constexpr size_t kUnit = 1024;
  static constexpr size_t kMaxUnits = 42;  // 42 x 1024 x 48 bytes + header < 2 MiB
  static constexpr size_t kHugePage = size_t{2} << 20;
  size_t capacity = 0;    // events
  // Set before the first event in it is published; read by collect() while
  // the lane's thread may be setting it, hence atomic.
  std::atomic<Chunk*> next{nullptr};
  // Starts at offset 64, on a different cache line from the header, and runs on into the rest of
  // the allocation.
  alignas(64) Event events[1];  // `capacity` of them

  // Sizes the allocation from the units: 1 unit needs 64 + 49,152 = 49,216 bytes and gets 64-byte
  // alignment, while from 22 units on the size passes 1 MiB and a full aligned 2 MiB is taken. The
  // rounding keeps the size a multiple of the alignment, as aligned_alloc asks. Throws bad_alloc
  // on failure.
  static Chunk* create(size_t units) {
    const size_t capacity = units * kUnit;
    const size_t bytes = offsetof(Chunk, events) + capacity * sizeof(Event);
    const bool huge = bytes > kHugePage / 2;
    const size_t size = huge ? kHugePage : (bytes + 63) / 64 * 64;
    void* p = std::aligned_alloc(huge ? kHugePage : 64, size);
    if (p == nullptr) throw std::bad_alloc();
    // Only a hint: if the kernel refuses, the block works with ordinary pages, so the result is
    // ignored.
    if (huge) ::madvise(p, size, MADV_HUGEPAGE);
    auto* c = new (p) Chunk;
    c->capacity = capacity;
    return c;
  }
  // Counterpart of create(): the memory came from aligned_alloc and placement new, so plain delete
  // would be wrong.
  static void destroy(Chunk* c) {
    c->~Chunk();
    std::free(c);
  }
};
static_assert(offsetof(TraceCollector::Chunk, events) +
                  TraceCollector::Chunk::kMaxUnits * TraceCollector::Chunk::kUnit * sizeof(TraceCollector::Event) <=
              TraceCollector::Chunk::kHugePage);

// Written by its thread only; others read the first `published` events.
struct TraceCollector::Lane {
  Chunk* head = nullptr;
  Chunk* tail = nullptr;
  size_t used = 0;  // events in tail
  // Starts at a value meant to match no track, so the first track() call registers a name.
  uint64_t last_tid = ~uint64_t{0};
  uint64_t own_tid = 0;  // track of a thread that is neither worker nor resolution thread
  // Events readable over all chunks of the lane together, not just the tail. Stored with release
  // after the event is written, and loaded with acquire by collect().
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> dropped{0};

  ~Lane() {
    // The next pointer is read as an argument of exchange, before destroy() frees the chunk that
    // holds it.
    for (Chunk* c = head; c != nullptr;) Chunk::destroy(std::exchange(c, c->next.load(std::memory_order_relaxed)));
  }
};

namespace {
struct LaneRef {
  uint64_t collector = 0;
  TraceCollector::Lane* lane = nullptr;
};
// Remembers one collector per thread. A thread that alternates between two takes the lock at each
// switch, but finds its existing lane again.
thread_local LaneRef t_trace_lane;
}  // namespace

// The event budget is rounded up to whole units: max_events of 5000 gives (5000 + 1023) / 1024 = 5
// units, or 5120 events. Tracks known from the configuration are named now, so they show up even
// if their threads record nothing.
TraceCollector::TraceCollector(const TraceConfig& config)
    : config_(config),
      id_(g_next_collector_id.fetch_add(1, std::memory_order_relaxed)),
      creator_(std::this_thread::get_id()),
      chunks_left_(static_cast<int64_t>((config.max_events + Chunk::kUnit - 1) / Chunk::kUnit)) {
  epoch_ns_ = steady_ns(config_.epoch);
  for (uint64_t i = 0; i < config_.resolution_threads; ++i)
    track_names_.emplace(kTraceResolutionTid + i, fmt::format("resolution {}", i));
  for (uint64_t t = 0; t < config_.receiver_threads; ++t)
    track_names_.emplace(kTraceReceiverTid + t, fmt::format("receiver {}", t));
  for (uint64_t i = 0; i < config_.worker_cores.size(); ++i)
    track_names_.emplace(kTraceWorkerTid + i, fmt::format("worker {} (core {})", i, config_.worker_cores[i]));
  if (config_.use_rdtsc) {
    // First of the two paired clock readings that collect() uses to derive the tick rate; the two
    // calls stay adjacent so that they describe nearly the same moment.
    tick0_ = read_clock(true).value;
    tick0_ns_ = steady_ns(std::chrono::steady_clock::now());
  }
  // Traces of more than a couple of blocks get their blocks prepared ahead.
  if (chunks_left_.load() > static_cast<int64_t>(2 * Chunk::kMaxUnits)) {
    preparer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "trace-blocks");
      prepare_blocks();
    });
  }
}

// The preparer must be joined before the spares are freed, or it could store a new block into a
// slot already emptied. Chunks in use are freed by their lanes.
TraceCollector::~TraceCollector() {
  stop_preparing_.store(true, std::memory_order_release);
  if (preparer_.joinable()) preparer_.join();
  for (auto& s : spares_)
    if (Chunk* c = s.exchange(nullptr)) Chunk::destroy(c);
}

// Body of the preparer thread: keeps the slots of spares_ filled until told to stop or until no
// budget is left. Units are deducted before the block is allocated, so this thread and push()
// together cannot hand out more than the budget.
void TraceCollector::prepare_blocks() {
  while (!stop_preparing_.load(std::memory_order_acquire)) {
    bool filled = false;
    for (auto& s : spares_) {
      if (s.load(std::memory_order_acquire) != nullptr) continue;
      int64_t left = chunks_left_.load(std::memory_order_relaxed);
      int64_t take = 0;
      while (left > 0) {
        take = std::min<int64_t>(left, Chunk::kMaxUnits);
        if (chunks_left_.compare_exchange_weak(left, left - take, std::memory_order_relaxed)) break;
        // A failed exchange has reloaded `left`. Resetting `take` means that, if another thread
        // took the last units, the loop ends with 0 and not with units never obtained.
        take = 0;
      }
      if (take == 0) return;  // the budget is handed out
      Chunk* c = Chunk::create(static_cast<size_t>(take));
      auto* bytes = reinterpret_cast<volatile char*>(c->events);
      // Writes a byte every 4096 so the page faults happen on this thread and not on the one
      // recording; volatile keeps the compiler from dropping the writes.
      for (size_t off = 0; off < c->capacity * sizeof(Event); off += 4096) bytes[off] = 0;
      // Release makes the finished chunk visible to the thread whose acquire exchange in
      // take_spare() receives it.
      s.store(c, std::memory_order_release);
      filled = true;
    }
    if (!filled) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The plain load skips empty slots cheaply; the exchange then decides between threads that saw the
// same block, and the loser gets null and tries the next slot.
TraceCollector::Chunk* TraceCollector::take_spare() {
  for (auto& s : spares_)
    if (s.load(std::memory_order_relaxed) != nullptr)
      if (Chunk* c = s.exchange(nullptr, std::memory_order_acquire)) return c;
  return nullptr;
}

TimeValue TraceCollector::now() const { return read_clock(config_.use_rdtsc); }

// Fast path of every recording call: compares the cached id and takes no lock after the thread's
// first use of this collector.
TraceCollector::Lane* TraceCollector::lane() {
  const LaneRef& r = t_trace_lane;
  return r.collector == id_ ? r.lane : register_lane();
}

// Finds or creates the calling thread's lane. Lanes are held by unique_ptr, so cached pointers
// stay valid when lanes_ grows. The system may reuse the id of a finished thread, in which case
// the new thread continues the old lane.
TraceCollector::Lane* TraceCollector::register_lane() {
  std::lock_guard<std::mutex> g(registry_);
  Lane*& lane = lane_of_thread_[std::this_thread::get_id()];
  if (lane == nullptr) {
    lanes_.push_back(std::make_unique<Lane>());
    lane = lanes_.back().get();
    if (std::this_thread::get_id() == creator_) {
      lane->own_tid = kTraceMainTid;
    } else {
      lane->own_tid = kTraceOtherTid + next_other_++;
    }
  }
  t_trace_lane = LaneRef{id_, lane};
  return lane;
}

// Gives the track for the thread's current role, which is looked up anew on each call because it
// may change. The lock is taken only when the track differs from the last one.
uint64_t TraceCollector::track(Lane& l) {
  const ThreadRole& r = THIS_THREAD;
  uint64_t tid = l.own_tid;
  if (r.kind == ThreadKind::Worker && r.worker_index != kNotAWorker) {
    tid = kTraceWorkerTid + r.worker_index;
  } else if (r.kind == ThreadKind::Resolution && r.timing_slot >= config_.frame_slots &&
             r.timing_slot != kNotAWorker) {
    // Timing slots from frame_slots up belong to resolution threads: with 4 frame slots, timing
    // slot 5 is resolution 1.
    tid = kTraceResolutionTid + (r.timing_slot - config_.frame_slots);
  }
  if (tid == l.last_tid) return tid;
  l.last_tid = tid;
  std::string name;
  if (tid >= kTraceWorkerTid && tid < kTraceOtherTid) {
    name = fmt::format("worker {} (core {})", tid - kTraceWorkerTid, r.core);
  } else if (tid >= kTraceResolutionTid && tid < kTraceReceiverTid) {
    name = fmt::format("resolution {}", tid - kTraceResolutionTid);
  } else if (tid == kTraceMainTid) {
    name = "main";
  } else {
    name = fmt::format("thread {}", tid - kTraceOtherTid);
  }
  std::lock_guard<std::mutex> g(registry_);
  // emplace keeps a name already present, so those set by the constructor win.
  track_names_.emplace(tid, std::move(name));
  return tid;
}

// Appends one event to the calling thread's lane, first getting a new chunk when the tail is
// missing or full. Order matters: link the chunk, write the event, then raise `published`, because
// collect() may be reading at the same time.
void TraceCollector::push(const Event& e) {
  Lane& l = *lane();
  if (l.tail == nullptr || l.used == l.tail->capacity) {
    // A prepared block if there is one, its units already taken.
    Chunk* c = take_spare();
    // Else units of the budget: up to a huge page's worth, fewer near its end.
    int64_t left = c != nullptr ? 0 : chunks_left_.load(std::memory_order_relaxed);
    int64_t take = 0;
    while (left > 0) {
      take = std::min<int64_t>(left, Chunk::kMaxUnits);
      if (chunks_left_.compare_exchange_weak(left, left - take, std::memory_order_relaxed)) break;
      take = 0;
    }
    if (c == nullptr && take == 0) {
      // Load and store suffice instead of an atomic add, since only this thread writes the
      // counter. The lane is left unchanged, so the next event tries for a chunk again.
      l.dropped.store(l.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
    // With --trace only, and once per chunk of this thread's events.
    if (c == nullptr) c = Chunk::create(static_cast<size_t>(take));
    if (l.tail != nullptr) {
      // Release lets a collect() that follows the link see the chunk's header initialised.
      l.tail->next.store(c, std::memory_order_release);
    } else {
      l.head = c;
    }
    l.tail = c;
    l.used = 0;
  }
  Event& slot = l.tail->events[l.used++];
  slot = e;
  // Set here for all kinds, so callers leave `tid` at 0.
  slot.tid = static_cast<uint32_t>(track(l));
  l.published.store(l.published.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Takes the end time from the clock now, so call it right after the task finishes. `start` must
// come from the same clock as now().
void TraceCollector::task(uint16_t node, uint64_t instance, uint64_t slot, uint64_t frame, TimeValue start) {
  Event e;
  e.kind = kTask;
  e.t0 = raw(start);
  e.t1 = raw(now());
  e.frame = frame;
  e.a = instance;
  e.b = static_cast<uint32_t>(slot);
  e.node = node;
  push(e);
}

void TraceCollector::task(uint16_t node, uint64_t instance, uint64_t slot, uint64_t frame, uint64_t t0, uint64_t t1) {
  Event e;
  e.kind = kTask;
  e.t0 = t0;
  e.t1 = t1;
  e.frame = frame;
  e.a = instance;
  e.b = static_cast<uint32_t>(slot);
  e.node = node;
  push(e);
}

// Resolves lane and track once for a series of tasks of one slot and frame. The writer must be
// used on the thread that made it, as its lane has a single writer, and it keeps the track of the
// role held at this moment.
TraceCollector::TaskWriter TraceCollector::task_writer(uint64_t slot, uint64_t frame) {
  Lane& l = *lane();
  return TaskWriter{&l, frame, static_cast<uint32_t>(slot), static_cast<uint32_t>(track(l))};
}

void TraceCollector::task(const TaskWriter& w, uint16_t node, uint64_t instance, uint64_t t0, uint64_t t1) {
  Lane& l = *w.lane;
  // Needing a new chunk is the rare case; the general overload handles it through push(),
  // including dropping the event.
  if (l.tail == nullptr || l.used == l.tail->capacity) [[unlikely]]
    return task(node, instance, w.slot, w.frame, t0, t1);
  // Writes in place, without a temporary. Every field must be assigned, because chunk memory
  // beyond its first event is not initialised.
  Event& e = l.tail->events[l.used++];
  e.t0 = t0;
  e.t1 = t1;
  e.frame = w.frame;
  e.a = instance;
  e.b = w.slot;
  e.tid = w.tid;
  e.node = node;
  e.kind = kTask;
  l.published.store(l.published.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TraceCollector::step(std::string_view name, TimeValue start) { step(name, raw(start), raw(now())); }

// Stores the name's address and length, not its characters, and collect() hands out views of them.
// The text must therefore outlive both the collector's use of it and the TraceData; string
// literals do.
void TraceCollector::step(std::string_view name, uint64_t t0, uint64_t t1) {
  if (!steps_open_.load(std::memory_order_relaxed)) return;
  Event e;
  e.kind = kStep;
  e.t0 = t0;
  e.t1 = t1;
  e.a = reinterpret_cast<uintptr_t>(name.data());
  e.b = static_cast<uint32_t>(name.size());
  push(e);
}

void TraceCollector::frame_begin(uint64_t frame, uint64_t slot) {
  if (!wants(frame)) return;
  // Checks before storing, so that later frames do not keep writing a cache line that other
  // threads read in step().
  if (!steps_open_.load(std::memory_order_relaxed)) steps_open_.store(true, std::memory_order_relaxed);
  Event e;
  e.kind = kFrameBegin;
  e.t0 = raw(now());
  e.frame = frame;
  e.b = static_cast<uint32_t>(slot);
  push(e);
}

void TraceCollector::frame_end(uint64_t frame, uint64_t slot) {
  if (!wants(frame)) return;
  Event e;
  e.kind = kFrameEnd;
  e.t0 = raw(now());
  e.frame = frame;
  e.b = static_cast<uint32_t>(slot);
  push(e);
  // The window is over once all its frames are done: later steps are not kept.
  if (frames_ended_.fetch_add(1, std::memory_order_relaxed) + 1 >= config_.frame_count)
    steps_open_.store(false, std::memory_order_relaxed);
}

// The arrival time is a steady-clock reading even when the run clock counts ticks, so it is stored
// as nanoseconds and converted separately in collect().
void TraceCollector::packet(uint64_t core_position, uint64_t socket, uint64_t frame, uint64_t index,
                            std::chrono::steady_clock::time_point received_at) {
  if (!wants(frame)) return;
  Event e;
  e.kind = kPacket;
  e.t0 = steady_ns(received_at);
  e.frame = frame;
  e.a = index;
  e.b = static_cast<uint32_t>(socket);
  // The receiver thread's number (its track), in the field tasks use for their end.
  e.t1 = core_position >= config_.receiver_core_start ? core_position - config_.receiver_core_start : 0;
  push(e);
}

// The lock guards lanes_ against threads registering; the counts themselves may lag behind threads
// still recording.
uint64_t TraceCollector::dropped() const {
  std::lock_guard<std::mutex> g(registry_);
  uint64_t n = 0;
  for (const auto& l : lanes_) n += l->dropped.load(std::memory_order_relaxed);
  return n;
}

// Converts to nanoseconds since the epoch, with earlier readings clamped to 0. For ticks, `ns0` is
// the epoch-relative time of `tick0`: with tick0 1000, ns0 500 and 0.5 ns per tick, a reading of
// 3000 gives 500 + 2000 * 0.5 = 1500.
uint64_t TraceCollector::to_ns(uint64_t raw_value, bool steady, uint64_t tick0, uint64_t ns0,
                               double ns_per_tick) const {
  if (steady || !config_.use_rdtsc) return raw_value > epoch_ns_ ? raw_value - epoch_ns_ : 0;
  const double ns = static_cast<double>(ns0) + (static_cast<double>(raw_value) - static_cast<double>(tick0)) * ns_per_tick;
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Builds a TraceData from everything published so far, without changing the lanes. The lock covers
// only the copy of lane pointers and names; events are then read without it, relying on
// `published` and the chunk links.
TraceData TraceCollector::collect() const {
  std::vector<Lane*> lanes;
  std::map<uint64_t, std::string> names;
  {
    std::lock_guard<std::mutex> g(registry_);
    for (const auto& l : lanes_) lanes.push_back(l.get());
    names = track_names_;
  }
  // Ticks map to time through two readings of both clocks, this one and the
  // one at construction, so the calibrated frequency's error does not build
  // up over the run.
  double ns_per_tick = 0;
  if (config_.use_rdtsc) {
    const uint64_t tick1 = read_clock(true).value;
    const uint64_t ns1 = steady_ns(std::chrono::steady_clock::now());
    // With no ticks elapsed the rate cannot be measured, so the calibrated one serves: 2.5 GHz
    // gives 0.4 ns per tick.
    ns_per_tick = tick1 > tick0_ ? static_cast<double>(ns1 - tick0_ns_) / static_cast<double>(tick1 - tick0_)
                                 : 1.0 / RDTSC_FREQ_GHZ();
  }
  const uint64_t ns0 = tick0_ns_ > epoch_ns_ ? tick0_ns_ - epoch_ns_ : 0;
  auto run_ns = [&](uint64_t v) { return to_ns(v, false, tick0_, ns0, ns_per_tick); };

  TraceData d;
  std::unordered_map<uint64_t, TraceFrame> begun, ended;
  for (Lane* l : lanes) {
    uint64_t n = l->published.load(std::memory_order_acquire);
    if (n == 0) continue;  // its first chunk may still be on the way
    for (const Chunk* c = l->head; c != nullptr && n > 0; c = c->next.load(std::memory_order_acquire)) {
      // push() leaves a chunk only when it is full, so each but the last read holds `capacity`
      // events: 50,000 published with chunks of 43,008 gives 43,008 and then 6,992.
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, c->capacity));
      n -= k;
      for (size_t i = 0; i < k; ++i) {
        const Event& e = c->events[i];
        switch (e.kind) {
          case kTask:
            d.tasks.push_back({e.tid, e.node, e.a, e.frame, e.b, run_ns(e.t0), run_ns(e.t1)});
            break;
          case kStep:
            d.steps.push_back(
                {e.tid, std::string_view(reinterpret_cast<const char*>(e.a), e.b), run_ns(e.t0), run_ns(e.t1)});
            break;
          case kFrameBegin: {
            auto [it, fresh] = begun.try_emplace(e.frame);
            const uint64_t ns = run_ns(e.t0);
            // If a frame number was begun more than once, the latest begin is kept.
            if (fresh || ns >= it->second.begin_ns) {
              it->second.frame = e.frame;
              it->second.slot = e.b;
              it->second.begin_tid = e.tid;
              it->second.begin_ns = ns;
            }
            break;
          }
          case kFrameEnd: {
            TraceFrame& f = ended[e.frame];
            f.end_tid = e.tid;
            f.end_ns = run_ns(e.t0);
            break;
          }
          case kPacket:
            // The track comes from the receiver number in t1, not from the event's `tid`, which
            // names the recording thread's own track.
            d.packets.push_back(
                {kTraceReceiverTid + e.t1, to_ns(e.t0, true, 0, 0, 0), e.frame, e.a, e.b});
            break;
          default:
            break;
        }
      }
    }
  }

  // Keeps only frames with both a begin and an end, in frame order; one still running is left out.
  // The end is raised to the begin if it converts to an earlier time.
  std::map<uint64_t, TraceFrame> frames;
  for (const auto& [frame, b] : begun) {
    auto it = ended.find(frame);
    if (it == ended.end()) continue;
    TraceFrame f = b;
    f.end_tid = it->second.end_tid;
    f.end_ns = std::max(it->second.end_ns, f.begin_ns);
    frames.emplace(frame, f);
  }
  // Recording does not filter tasks by frame, so it happens here. It must precede the loop below,
  // where frames[t.frame] would otherwise create empty frames.
  std::erase_if(d.tasks, [&](const TraceTask& t) { return frames.find(t.frame) == frames.end(); });
  for (const TraceTask& t : d.tasks) {
    // Widens the frame to cover its tasks: a frame of 100 to 200 with a task of 90 to 210 becomes
    // 90 to 210.
    TraceFrame& f = frames[t.frame];
    f.begin_ns = std::min(f.begin_ns, t.start_ns);
    f.end_ns = std::max(f.end_ns, t.end_ns);
  }
  for (auto& [frame, f] : frames) d.frames.push_back(f);

  // Adds names for receivers beyond the configured ones; existing names stay.
  for (const TracePacket& p : d.packets)
    names.emplace(p.tid, fmt::format("receiver {}", p.tid - kTraceReceiverTid));
  // `names` is a local copy, so moving the strings out leaves the collector's own map intact for
  // another collect().
  for (auto& [tid, name] : names) d.tracks.push_back({tid, std::move(name)});
  return d;
}

}  // namespace varek_core::telemetry
