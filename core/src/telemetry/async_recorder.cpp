#include "telemetry/async_recorder.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <new>
#include <thread>
#include <cmath>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace varek_core {
namespace {
constexpr std::string_view kLogTarget = "varek_core::async_recorder";

// What an entry of a block holds (PackedRecord::wide).
enum : uint8_t {
  kRow = 0,       // a row, times in ns since the run's epoch
  kWideRow = 1,   // a row whose next entry holds start_ns and end_ns >> 64
  kSkipped = 2,   // high words of the row before, or an unused tail entry
  kClockRow = 3,  // a row whose times are task-clock readings (use_task_clock)
};

// One row as kept in memory: 56 bytes. Times are ns since the run's epoch
// and fit 64 bits for 584 years; a row whose times do not takes the next
// entry of its block too, for their high words.
struct PackedRecord {
  uint64_t slot;
  uint64_t job_id;
  uint64_t start_ns;
  uint64_t end_ns;
  uint64_t worker;
  uint64_t index;
  uint16_t task_id;
  uint8_t wide;  // kRow, kWideRow, kSkipped or kClockRow
};
static_assert(sizeof(PackedRecord) <= 64);

// A block of one thread's rows: 2 MiB, one transparent huge page where the
// kernel grants them (one page fault instead of 512), ~37,000 rows. Blocks
// come prepared from the recorder's preparing thread (take_block).
struct Block {
  static constexpr size_t kBytes = size_t{2} << 20;
  static constexpr size_t kRows = (kBytes - 64) / sizeof(PackedRecord);
  std::atomic<Block*> next{nullptr};  // set before the first row in it is published
  PackedRecord rows[kRows];

  static Block* create() {
    void* p = std::aligned_alloc(kBytes, kBytes);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, kBytes, MADV_HUGEPAGE);
    return new (p) Block;  // rows stay untouched
  }
  static void destroy(Block* b) {
    b->~Block();
    std::free(b);
  }
};
static_assert(sizeof(Block) <= Block::kBytes);

}  // namespace

// A fresh block for a recording thread: a prepared one when there is one.
// `more`: the thread filled a block already (it records a lot).
static Block* take_block(AsyncRecorder::State& st, bool more);

// The rows one thread recorded into one sink, in its order. Written by that
// thread only; read by write_to_csv up to `published`.
struct RecordLane {
  RecordLane(AsyncRecorder::State& owner, size_t sink_number) : state(owner), sink(sink_number) {}
  ~RecordLane() {
    for (Block* b = head; b != nullptr;) Block::destroy(std::exchange(b, b->next.load(std::memory_order_relaxed)));
  }
  AsyncRecorder::State& state;
  const size_t sink;
  Block* head = nullptr;
  Block* tail = nullptr;
  size_t used = 0;  // rows of tail in use
  std::atomic<uint64_t> published{0};  // entries (rows and high-word entries)
  uint64_t next_job = 0, job_end = 0;  // this thread's block of inline job numbers

  PackedRecord* reserve(size_t n) {
    if (tail == nullptr || used + n > Block::kRows) {
      Block* b = take_block(state, tail != nullptr);
      if (tail != nullptr) {
        // Entries left unused at the end of a block are skipped by readers.
        const uint64_t skipped = Block::kRows - used;
        for (size_t k = used; k < Block::kRows; ++k) tail->rows[k] = PackedRecord{0, 0, 0, 0, 0, 0, 0, kSkipped};
        tail->next.store(b, std::memory_order_release);
        published.store(published.load(std::memory_order_relaxed) + skipped, std::memory_order_release);
      } else {
        head = b;
      }
      tail = b;
      used = 0;
    }
    PackedRecord* r = &tail->rows[used];
    used += n;
    return r;
  }
};

// Every lane of one recorder, shared by the recorder and the threads that
// hold one of its lanes.
struct AsyncRecorder::State {
  explicit State(size_t sinks) : sink_count(sinks) {}
  const size_t sink_count;
  // Set when the rows are written: later rows are dropped at once.
  std::atomic<bool> closed{false};
  std::mutex lanes_mu;  // guards lanes
  std::vector<std::unique_ptr<RecordLane>> lanes;
  bool written = false;  // under lanes_mu
  // Inline job numbers, handed to threads in blocks (next_inline_job_id).
  std::atomic<uint64_t> inline_jobs{kInlineJobBase};
  // The task clock of kClockRow rows (use_task_clock): set before any such
  // row, read by write_to_csv.
  bool clock_ticks = false;
  uint64_t tick0 = 0;      // a counter reading ...
  uint64_t tick0_ns = 0;   // ... and the ns since the epoch at that moment
  uint64_t epoch_ns = 0;   // the epoch on CLOCK_MONOTONIC

  // Blocks prepared ahead (allocated, their pages touched) by a thread of
  // the recorder, so recording threads take no page faults: faults cost
  // ~0.5 µs a page on this kind of VM, ~40 ns a row when the recording
  // thread takes them. The thread starts with the first lane and prepares
  // once some thread filled a whole block, so a run that records little
  // (one frame, say) holds no spares.
  static constexpr size_t kSpares = 2;
  std::array<std::atomic<Block*>, kSpares> spares{};
  std::atomic<bool> blocks_wanted{false};
  std::atomic<bool> stop_preparing{false};
  std::thread preparer;  // under lanes_mu until joined

  ~State() {
    stop_preparing.store(true, std::memory_order_release);
    if (preparer.joinable()) preparer.join();
    for (auto& s : spares)
      if (Block* b = s.exchange(nullptr)) Block::destroy(b);
  }

  RecordLane* add_lane(size_t sink) {
    std::lock_guard lk(lanes_mu);
    lanes.push_back(std::make_unique<RecordLane>(*this, sink));
    if (!preparer.joinable()) {
      preparer = std::thread([this] {
        pthread_setname_np(pthread_self(), "record-blocks");
        prepare_blocks();
      });
    }
    return lanes.back().get();
  }

  void prepare_blocks() {
    while (!stop_preparing.load(std::memory_order_acquire) && !closed.load(std::memory_order_acquire)) {
      bool filled = false;
      if (blocks_wanted.load(std::memory_order_acquire)) {
        for (auto& s : spares) {
          if (s.load(std::memory_order_acquire) != nullptr) continue;
          Block* b = Block::create();
          auto* bytes = reinterpret_cast<volatile char*>(b->rows);
          for (size_t off = 0; off < sizeof b->rows; off += 4096) bytes[off] = 0;
          s.store(b, std::memory_order_release);
          filled = true;
        }
      }
      if (!filled) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

static Block* take_block(AsyncRecorder::State& st, bool more) {
  for (auto& s : st.spares)
    if (s.load(std::memory_order_relaxed) != nullptr)
      if (Block* b = s.exchange(nullptr, std::memory_order_acquire)) return b;
  if (more) st.blocks_wanted.store(true, std::memory_order_release);
  return Block::create();
}

namespace {
// The calling thread's record sink: its lane in one recorder's state (the
// state stays alive while a thread holds a lane of it).
struct SinkHandle {
  std::shared_ptr<AsyncRecorder::State> state;
  RecordLane* lane = nullptr;

  void reset() {
    lane = nullptr;
    state.reset();
  }
};
thread_local SinkHandle WORKER_RECORDER;

// "00" .. "99": two digits per step when writing a number.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

constexpr std::array<uint64_t, 20> kPow10 = [] {
  std::array<uint64_t, 20> t{};
  uint64_t v = 1;
  for (auto& x : t) {
    x = v;
    v *= 10;
  }
  return t;
}();

// Decimal digits of `v` at `out`; returns the end. Inlined into the row
// loop: the length from the bit width, then two digits a step from the end.
[[gnu::always_inline]] inline char* put_u64(char* out, uint64_t v) {
  const unsigned guess = (static_cast<unsigned>(std::bit_width(v)) * 1233) >> 12;  // ~log10
  const unsigned digits = guess + (guess < 20 && v >= kPow10[guess] ? 1 : 0) + (v == 0 ? 1 : 0);
  char* const end = out + digits;
  char* p = end;
  while (v >= 100) {
    const uint64_t r = v % 100;
    v /= 100;
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * r], 2);
  }
  if (v >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * v], 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Decimal digits of `v` (up to 128 bits) at `out`; returns the end.
char* put_u128(char* out, u128 v) {
  if (v <= ~uint64_t{0}) return put_u64(out, static_cast<uint64_t>(v));
  char tmp[40];
  char* p = tmp + sizeof tmp;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  }
  const size_t n = static_cast<size_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, n);
  return out + n;
}

uint64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Task-clock readings to ns since the epoch: monotonic ns by subtraction,
// counter ticks by the rate between use_task_clock and now.
struct ClockToNs {
  explicit ClockToNs(const AsyncRecorder::State& st) : ticks(st.clock_ticks), tick0(st.tick0), epoch_ns(st.epoch_ns) {
    if (!ticks) return;
    const uint64_t tick1 = __rdtsc();
    const uint64_t ns1 = steady_ns(std::chrono::steady_clock::now()) - epoch_ns;
    ns0 = static_cast<double>(st.tick0_ns);
    if (tick1 > tick0 && ns1 > st.tick0_ns)
      ns_per_tick = static_cast<double>(ns1 - st.tick0_ns) / static_cast<double>(tick1 - tick0);
  }
  uint64_t operator()(uint64_t v) const {
    if (!ticks) return v > epoch_ns ? v - epoch_ns : 0;
    const double ns = ns0 + static_cast<double>(static_cast<int64_t>(v - tick0)) * ns_per_tick;
    return ns > 0 ? static_cast<uint64_t>(std::llround(ns)) : 0;
  }
  bool ticks;
  uint64_t tick0, epoch_ns;
  double ns0 = 0, ns_per_tick = 0;
};

}  // namespace

AsyncRecorder::AsyncRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<AsyncRecorder> AsyncRecorder::create(std::size_t sinks, uint64_t /*flush_interval_ms*/) {
  return std::shared_ptr<AsyncRecorder>(new AsyncRecorder(std::make_shared<State>(sinks)));
}

AsyncRecorder::~AsyncRecorder() { state_->closed.store(true, std::memory_order_release); }

std::size_t AsyncRecorder::producer_count() const { return state_->sink_count; }

void AsyncRecorder::use_task_clock(bool ticks, std::chrono::steady_clock::time_point epoch) {
  State& st = *state_;
  st.clock_ticks = ticks;
  st.epoch_ns = steady_ns(epoch);
  st.tick0 = __rdtsc();
  const uint64_t now = steady_ns(std::chrono::steady_clock::now());
  st.tick0_ns = now > st.epoch_ns ? now - st.epoch_ns : 0;
}

varek_types::Result<varek_types::Unit> AsyncRecorder::write_to_csv(const std::string& path) {
  State& st = *state_;
  st.closed.store(true, std::memory_order_release);
  std::vector<RecordLane*> lanes;
  {
    std::lock_guard lk(st.lanes_mu);
    if (st.written) {
      VLOG_DEBUG("no records collected");
      return varek_types::Unit{};
    }
    st.written = true;
    for (const auto& l : st.lanes) lanes.push_back(l.get());
  }
  // Sink order, then the order threads took their lanes.
  std::stable_sort(lanes.begin(), lanes.end(), [](const RecordLane* a, const RecordLane* b) { return a->sink < b->sink; });

  // The published blocks, each lane's in order, and their entries in use.
  std::vector<std::pair<const Block*, size_t>> blocks;
  for (RecordLane* l : lanes) {
    uint64_t n = l->published.load(std::memory_order_acquire);
    if (n == 0) continue;  // its first block may still be on its way
    for (const Block* b = l->head; b != nullptr && n > 0; b = b->next.load(std::memory_order_acquire)) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, Block::kRows));
      n -= k;
      blocks.emplace_back(b, k);
    }
  }
  // Calls fn(row, reference) for every row in lane order; a reference is
  // block number x rows a block + position, 4 bytes, so grouping costs
  // 4 bytes a row on top of the rows themselves.
  auto for_each_row = [&](auto&& fn) {
    for (size_t bi = 0; bi < blocks.size(); ++bi) {
      const auto [b, k] = blocks[bi];
      for (size_t i = 0; i < k; ++i) {
        const PackedRecord& r = b->rows[i];
        if (r.wide == kSkipped) continue;  // high words or an unused tail entry
        fn(r, static_cast<uint32_t>(bi * Block::kRows + i));
        if (r.wide == kWideRow) ++i;
      }
    }
  };
  // Rows grouped by slot (counting sort): rows of one slot together, slots in
  // the order first seen, each lane's rows in their order. Slots are small
  // numbers (frame slots, then the system threads'): a table finds their
  // group, a map any other.
  constexpr uint64_t kTabled = 1 << 16;
  constexpr uint32_t kNone = ~uint32_t{0};
  std::vector<uint32_t> group_of_small;
  std::unordered_map<uint64_t, uint32_t> group_of_large;
  std::vector<size_t> counts;
  auto group = [&](uint64_t slot) -> uint32_t& {
    if (slot < kTabled) {
      if (slot >= group_of_small.size()) group_of_small.resize(slot + 1, kNone);
      return group_of_small[slot];
    }
    return group_of_large.try_emplace(slot, kNone).first->second;
  };
  size_t total = 0;
  for_each_row([&](const PackedRecord& r, uint32_t) {
    uint32_t& g = group(r.slot);
    if (g == kNone) {
      g = static_cast<uint32_t>(counts.size());
      counts.push_back(0);
    }
    ++counts[g];
    ++total;
  });
  if (total == 0) {
    VLOG_DEBUG("no records to write");
    return varek_types::Unit{};
  }
  if (blocks.size() > (~uint32_t{0} - Block::kRows) / Block::kRows)
    return varek_types::Err{fmt::format("cannot write '{}': too many records", path)};
  std::vector<size_t> next(counts.size(), 0);
  for (size_t g = 1; g < counts.size(); ++g) next[g] = next[g - 1] + counts[g - 1];
  std::vector<uint32_t> ordered(total);
  for_each_row([&](const PackedRecord& r, uint32_t ref) { ordered[next[group(r.slot)]++] = ref; });

  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return varek_types::Err{fmt::format("cannot create '{}': {}", path, std::strerror(errno))};

  // Rows formatted by hand into a large buffer, written in pieces.
  constexpr size_t kFlush = size_t{1} << 20;
  std::string out;
  out.resize(kFlush + 256);
  char* p = out.data();
  const char* const flush_at = out.data() + kFlush;
  bool ok = true;
  auto put = [&](uint64_t v) { p = put_u64(p, v); };
  const ClockToNs clock_ns(st);
  constexpr std::string_view kHeader = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";
  std::memcpy(p, kHeader.data(), kHeader.size());
  p += kHeader.size();
  for (const uint32_t ref : ordered) {
    const PackedRecord* r = &blocks[ref / Block::kRows].first->rows[ref % Block::kRows];
    u128 start = r->start_ns, end = r->end_ns;
    if (r->wide == kClockRow) {
      start = clock_ns(r->start_ns);
      end = clock_ns(r->end_ns);
    } else if (r->wide == kWideRow) {
      const PackedRecord& hi = r[1];
      start |= static_cast<u128>(hi.start_ns) << 64;
      end |= static_cast<u128>(hi.end_ns) << 64;
    }
    put(r->slot);
    *p++ = ',';
    put(r->job_id);
    *p++ = ',';
    p = start <= ~uint64_t{0} ? put_u64(p, static_cast<uint64_t>(start)) : put_u128(p, start);
    *p++ = ',';
    p = end <= ~uint64_t{0} ? put_u64(p, static_cast<uint64_t>(end)) : put_u128(p, end);
    *p++ = ',';
    put(r->worker);
    *p++ = ',';
    put(r->task_id);
    *p++ = ',';
    put(r->index);
    *p++ = '\n';
    if (p >= flush_at) {
      const size_t n = static_cast<size_t>(p - out.data());
      ok = ok && std::fwrite(out.data(), 1, n, f) == n;
      p = out.data();
    }
  }
  const size_t n = static_cast<size_t>(p - out.data());
  ok = ok && std::fwrite(out.data(), 1, n, f) == n;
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
  VLOG_INFO("records written", kv("total_written", static_cast<uint64_t>(ordered.size())), kv("path", path));
  return varek_types::Unit{};
}

void set_worker_recorder(const std::shared_ptr<AsyncRecorder>& recorder, std::size_t sink) {
  WORKER_RECORDER.reset();
  if (!recorder || sink >= recorder->state_->sink_count) return;
  WORKER_RECORDER.state = recorder->state_;
  WORKER_RECORDER.lane = WORKER_RECORDER.state->add_lane(sink);
}

void clear_worker_recorder() { WORKER_RECORDER.reset(); }

bool has_worker_recorder() { return WORKER_RECORDER.lane != nullptr; }

void submit_record(const Record& r) {
  SinkHandle& h = WORKER_RECORDER;
  if (h.lane == nullptr || h.state->closed.load(std::memory_order_relaxed)) return;
  RecordLane& l = *h.lane;
  const bool wide = (r.start_ns >> 64) != 0 || (r.end_ns >> 64) != 0;
  PackedRecord* e = l.reserve(wide ? 2 : 1);
  e[0] = PackedRecord{r.slot,   r.job_id,  static_cast<uint64_t>(r.start_ns), static_cast<uint64_t>(r.end_ns),
                      r.worker, r.index,   r.task_id,
                      wide ? kWideRow : kRow};
  if (wide) e[1] = PackedRecord{0, 0, static_cast<uint64_t>(r.start_ns >> 64), static_cast<uint64_t>(r.end_ns >> 64), 0, 0, 0, kSkipped};
  l.published.store(l.published.load(std::memory_order_relaxed) + (wide ? 2 : 1), std::memory_order_release);
}

}  // namespace varek_core

namespace varek_core {

void submit_clock_record(uint64_t slot, uint64_t job_id, uint64_t start, uint64_t end, uint64_t worker,
                         uint16_t task_id, uint64_t index) {
  SinkHandle& h = WORKER_RECORDER;
  if (h.lane == nullptr || h.state->closed.load(std::memory_order_relaxed)) return;
  RecordLane& l = *h.lane;
  *l.reserve(1) = PackedRecord{slot, job_id, start, end, worker, index, task_id, kClockRow};
  l.published.store(l.published.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

uint64_t next_inline_job_id() {
  SinkHandle& h = WORKER_RECORDER;
  if (h.lane == nullptr) return 0;
  RecordLane& l = *h.lane;
  if (l.next_job == l.job_end) {
    constexpr uint64_t kBlock = 4096;
    l.next_job = h.state->inline_jobs.fetch_add(kBlock, std::memory_order_relaxed);
    l.job_end = l.next_job + kBlock;
  }
  return l.next_job++;
}

}  // namespace varek_core
