#include "telemetry/async_recorder.hpp"

#include <algorithm>
#include <atomic>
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
  uint8_t wide;  // the next entry holds start_ns and end_ns >> 64
};
static_assert(sizeof(PackedRecord) <= 64);

// A block of one thread's rows. 64 KiB: a thread that records pays one
// allocation per ~1170 rows and nothing in between.
struct Block {
  static constexpr size_t kBytes = size_t{64} << 10;
  static constexpr size_t kRows = (kBytes - 64) / sizeof(PackedRecord);
  std::atomic<Block*> next{nullptr};  // set before the first row in it is published
  PackedRecord rows[kRows];
};

}  // namespace

// The rows one thread recorded into one sink, in its order. Written by that
// thread only; read by write_to_csv up to `published`.
struct RecordLane {
  explicit RecordLane(size_t sink_number) : sink(sink_number) {}
  ~RecordLane() {
    for (Block* b = head; b != nullptr;) delete std::exchange(b, b->next.load(std::memory_order_relaxed));
  }
  const size_t sink;
  Block* head = nullptr;
  Block* tail = nullptr;
  size_t used = 0;  // rows of tail in use
  std::atomic<uint64_t> published{0};  // entries (rows and high-word entries)

  PackedRecord* reserve(size_t n) {
    if (tail == nullptr || used + n > Block::kRows) {
      auto* b = new Block;
      if (tail != nullptr) {
        // Entries left unused at the end of a block are skipped by readers.
        const uint64_t skipped = Block::kRows - used;
        for (size_t k = used; k < Block::kRows; ++k) tail->rows[k] = PackedRecord{0, 0, 0, 0, 0, 0, 0, 2};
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

  RecordLane* add_lane(size_t sink) {
    std::lock_guard lk(lanes_mu);
    lanes.push_back(std::make_unique<RecordLane>(sink));
    return lanes.back().get();
  }
};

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

// Decimal digits of `v` (up to 128 bits) at `out`; returns the end.
char* put_u128(char* out, u128 v) {
  if (v <= ~uint64_t{0}) return std::to_chars(out, out + 20, static_cast<uint64_t>(v)).ptr;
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

}  // namespace

AsyncRecorder::AsyncRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<AsyncRecorder> AsyncRecorder::create(std::size_t sinks, uint64_t /*flush_interval_ms*/) {
  return std::shared_ptr<AsyncRecorder>(new AsyncRecorder(std::make_shared<State>(sinks)));
}

AsyncRecorder::~AsyncRecorder() { state_->closed.store(true, std::memory_order_release); }

std::size_t AsyncRecorder::producer_count() const { return state_->sink_count; }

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

  // The rows, as (block, position), grouped by slot (counting sort): rows of
  // one slot together, each lane's rows in their order.
  std::vector<const PackedRecord*> rows;
  for (RecordLane* l : lanes) {
    uint64_t n = l->published.load(std::memory_order_acquire);
    for (const Block* b = l->head; b != nullptr && n > 0; b = b->next.load(std::memory_order_acquire)) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, Block::kRows));
      n -= k;
      for (size_t i = 0; i < k; ++i) {
        const PackedRecord& r = b->rows[i];
        if (r.wide == 2) continue;  // high words or an unused tail entry
        rows.push_back(&r);
        if (r.wide == 1) ++i;
      }
    }
  }
  if (rows.empty()) {
    VLOG_DEBUG("no records to write");
    return varek_types::Unit{};
  }
  std::unordered_map<uint64_t, size_t> bucket_of;
  std::vector<uint64_t> slots;
  std::vector<size_t> counts;
  for (const PackedRecord* r : rows) {
    auto [it, fresh] = bucket_of.try_emplace(r->slot, slots.size());
    if (fresh) {
      slots.push_back(r->slot);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  std::vector<size_t> next(counts.size(), 0);
  for (size_t b = 1; b < counts.size(); ++b) next[b] = next[b - 1] + counts[b - 1];
  std::vector<const PackedRecord*> ordered(rows.size());
  for (const PackedRecord* r : rows) ordered[next[bucket_of[r->slot]]++] = r;
  rows.clear();
  rows.shrink_to_fit();

  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return varek_types::Err{fmt::format("cannot create '{}': {}", path, std::strerror(errno))};

  // Rows formatted by hand into a large buffer, written in pieces.
  constexpr size_t kFlush = size_t{1} << 20;
  std::string out;
  out.resize(kFlush + 256);
  char* p = out.data();
  const char* const flush_at = out.data() + kFlush;
  bool ok = true;
  auto put = [&](uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
  constexpr std::string_view kHeader = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";
  std::memcpy(p, kHeader.data(), kHeader.size());
  p += kHeader.size();
  for (const PackedRecord* r : ordered) {
    u128 start = r->start_ns, end = r->end_ns;
    if (r->wide == 1) {
      const PackedRecord& hi = r[1];
      start |= static_cast<u128>(hi.start_ns) << 64;
      end |= static_cast<u128>(hi.end_ns) << 64;
    }
    put(r->slot);
    *p++ = ',';
    put(r->job_id);
    *p++ = ',';
    p = put_u128(p, start);
    *p++ = ',';
    p = put_u128(p, end);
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
                      static_cast<uint8_t>(wide ? 1 : 0)};
  if (wide) e[1] = PackedRecord{0, 0, static_cast<uint64_t>(r.start_ns >> 64), static_cast<uint64_t>(r.end_ns >> 64), 0, 0, 0, 2};
  l.published.store(l.published.load(std::memory_order_relaxed) + (wide ? 2 : 1), std::memory_order_release);
}

}  // namespace varek_core
