// Packet admission and the receiver threads of a run with network input.
#include "runtime/packet_processing.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <shared_mutex>

#include "common/cpu_relax.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "network/recycled_bytes.hpp"
#include "network/receiver.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/engine_records.hpp"
#include "runtime/run_observer.hpp"
#include "telemetry/chrome_trace.hpp"
#include "runtime/execute.hpp"
#include "runtime/slot_management.hpp"

namespace varek_core {

static constexpr std::string_view kLogTarget = "varek_core::packet_processing";

using varek_types::CmTypes;
using varek_types::Err;
using varek_types::Tag;
using varek_types::Unit;

namespace {

// Packets taken from the channel per call, so slot checks and completions
// keep their turn in the resolution loop under heavy input.
constexpr size_t kPacketsPerCall = 64;
// Length of an admitted packet's scheduler record.
constexpr u128 kPacketRecordNs = 10000;

thread_local std::vector<PacketMessage> PACKET_MSGS;
thread_local std::vector<BatchItem> PACKET_BATCH;
thread_local std::vector<NodeInfo> PACKET_SPAWN;
thread_local std::vector<CmTypes> INDEX_ARGS;
// Network frames whose last packet this thread stored (complete_packet_instance).
thread_local std::vector<NodeInfo> READY_FRAMES;

NetworkState& state_of(SharedData& sd) { return *sd.network.state; }

bool frame_is_dropped(const SharedData& sd, uint64_t frame) { return sd.network.fates.dropped(frame); }

bool frame_is_finished(const SharedData& sd, uint64_t frame) { return sd.network.fates.finished(frame); }

uint64_t thread_id_of_caller(const SharedData& sd) {
  const uint64_t slot = THIS_THREAD.timing_slot;
  return slot >= sd.config.slots && slot < sd.config.slots + sd.config.system_threads ? slot - sd.config.slots : 0;
}

// Holds a slot's admission count for one packet (see SlotAdmission).
class AdmissionGuard {
 public:
  AdmissionGuard(NetworkState& st, uint64_t slot) : count_(st.slot_admission[slot].admitting) {
    count_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~AdmissionGuard() { count_.fetch_sub(1, std::memory_order_release); }
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;

 private:
  std::atomic<uint64_t>& count_;
};

// Whether `slot` still holds `frame`, open. Called under an AdmissionGuard:
// the loads pair with the store and the wait in close_network_frame.
bool slot_holds_open_frame(const SharedData& sd, const NetworkState& st, uint64_t slot, uint64_t frame) {
  return sd.slot_data.at(slot).slot_frames.load(std::memory_order_seq_cst) == frame &&
         st.slot_admission[slot].closed_frame.load(std::memory_order_seq_cst) != frame &&
         !frame_is_finished(sd, frame);
}

// A frame that finished while this thread was getting it a slot has just been
// given a new one. Nothing more of it will be admitted, so that slot would
// never complete: hand it back as if it had not been taken. Its counters are
// still those of a reset slot; a later activation advances its generation.
void release_reopened_slot(SharedData& sd, uint64_t slot, uint64_t frame) {
  SlotData& d = sd.slot_data;
  SlotTable::Write table = d.table.write();
  FrameSlots& frames = table.frames();
  auto it = std::find(frames.begin(), frames.end(), std::pair<uint64_t, uint64_t>{frame, slot});
  if (it == frames.end()) return;
  frames.erase(it);
  table.states()[slot] = SlotState::Inactive;
  d.active_mask.fetch_and(~(uint64_t{1} << slot), std::memory_order_acq_rel);
  d.at(slot).slot_frames.store(~uint64_t{0}, std::memory_order_release);
}

// The Active slot holding `frame`, found without the slot table's lock: most
// packets belong to a frame that already runs. The slot may complete
// meanwhile; admission checks again under its guard (slot_holds_open_frame).
std::optional<uint64_t> active_slot_of(const SharedData& sd, uint64_t frame) {
  const SlotData& d = sd.slot_data;
  thread_local uint64_t last = 0;  // consecutive packets mostly share a frame
  const uint64_t mask = d.active_mask.load(std::memory_order_acquire);
  if (((mask >> last) & 1) != 0 && d.at(last).slot_frames.load(std::memory_order_acquire) == frame) return last;
  for (uint64_t m = mask; m != 0; m &= m - 1) {
    const uint64_t s = static_cast<uint64_t>(__builtin_ctzll(m));
    if (d.at(s).slot_frames.load(std::memory_order_acquire) == frame) {
      last = s;
      return s;
    }
  }
  return std::nullopt;
}

// Whether `frame`, holding no slot, must queue behind a lower parked frame.
// Parked frames get free slots in frame order: a packet of a later frame
// that arrives just as a slot frees would otherwise take it first.
bool behind_parked_frame(SharedData& sd, uint64_t frame) {
  NetworkInfra& net = sd.network;
  if (net.parked_packets.load(std::memory_order_acquire) == 0 && net.reinjecting.load(std::memory_order_acquire) == 0)
    return false;
  const SlotTable::ReadFrames table = sd.slot_data.table.read_frames();
  if (table.holds(frame)) return false;
  std::lock_guard g(net.pending_lock);
  // Only a frame still waiting for a slot counts: parked packets of a frame
  // that holds one, or that finished or was dropped meanwhile (they are
  // discarded when re-injected), wait for nothing.
  for (auto it = net.pending_frames.begin(); it != net.pending_frames.end() && it->first < frame; ++it)
    if (!table.holds(it->first) && !frame_is_finished(sd, it->first) && !frame_is_dropped(sd, it->first))
      return true;
  return false;
}

void drive(SharedData& sd, std::vector<BatchItem>& batch, uint64_t thread_id) {
  if (batch.empty()) return;
  sd.exec.strategy->drive_batch(sd, batch, thread_id);
  batch.clear();
}

// Packets of frames that can get a slot now go back through admission, lowest
// frame first. Without this a frame whose packets had all been parked would
// wait forever, since only a new packet of it would ask for a slot again.
void reinject_parked(SharedData& sd, uint64_t thread_id, std::vector<BatchItem>& batch) {
  NetworkInfra& net = sd.network;
  SlotData& d = sd.slot_data;
  for (uint64_t round = 0; round <= d.num_slots; ++round) {
    if (net.parked_packets.load(std::memory_order_acquire) == 0) return;
    uint64_t frame = 0;
    {
      // The lowest frame with packets; an empty entry is a frame another
      // thread is admitting again.
      std::lock_guard g(net.pending_lock);
      const auto it = std::find_if(net.pending_frames.begin(), net.pending_frames.end(),
                                   [](const auto& e) { return !e.second.empty(); });
      if (it == net.pending_frames.end()) return;
      frame = it->first;
    }
    // Packets of a frame that finished or was dropped meanwhile go through
    // admission at once (which discards and counts them): they need no slot.
    const bool stale = frame_is_finished(sd, frame) || frame_is_dropped(sd, frame);
    if (!stale) {
      SlotTable::ReadFrames table = d.table.read_frames();
      if (!table.holds(frame) && table.frames().size() >= d.num_slots) {
        // Every slot is taken. A parked packet may still belong to a frame
        // that got its slot meanwhile (another thread assigned it while this
        // packet was being parked): such a frame waits for exactly these
        // packets, so it is re-injected even behind a lower parked frame.
        bool found = false;
        std::lock_guard g(net.pending_lock);
        for (const auto& [f, s] : table.frames()) {
          const auto it = net.pending_frames.find(f);
          if (it != net.pending_frames.end() && !it->second.empty() && (!found || f < frame)) {
            frame = f;
            found = true;
          }
        }
        if (!found) return;
      }
    }
    std::vector<PendingPacket> packets;
    {
      std::lock_guard g(net.pending_lock);
      auto it = net.pending_frames.find(frame);
      if (it == net.pending_frames.end()) continue;
      if (it->second.empty()) continue;  // another thread took them first
      // The frame's entry stays, empty, until its packets are admitted: a
      // packet of a later frame arriving meanwhile still queues behind it
      // instead of taking the slot this frame is about to get.
      packets = std::move(it->second);
      it->second.clear();
      net.reinjecting.fetch_add(1, std::memory_order_acq_rel);
      net.parked_packets.fetch_sub(packets.size(), std::memory_order_acq_rel);
    }
    VDEBUG_PRINT("Thread {} -- Re-injecting {} parked packets for frame {}", thread_id, packets.size(), frame);
    for (PendingPacket& p : packets)
      admit_packet(sd, frame, std::move(p.payload), PacketOrigin{p.core_id, p.socket_id, p.received_at}, thread_id,
                   batch);
    {
      std::lock_guard g(net.pending_lock);
      if (auto it = net.pending_frames.find(frame); it != net.pending_frames.end() && it->second.empty())
        net.pending_frames.erase(it);
    }
    net.reinjecting.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// One packet: payload, buffer back to the caller for its receiver's pool,
// frame number, admission. With `values` the datagram's bytes go into a
// recycled Bytes value, and `m.data` gets that value's earlier buffer.
void take_packet(SharedData& sd, NetworkState& st, PacketMessage& m, uint64_t thread_id,
                 std::vector<BatchItem>& batch, RecycledBytes* values = nullptr) {
  StepTimer received(sd.telemetry.observers.get(), THIS_THREAD.timing_slot, RuntimeStep::PacketReceived);
  std::array<CmTypes, 1> packet{values ? values->wrap(m.data) : CmTypes::Bytes(std::move(m.data))};
  CmTypes payload;
  {
    StepTimer t(sd.telemetry.observers.get(), THIS_THREAD.timing_slot, RuntimeStep::PacketProcessing);
    payload = st.extract(packet);
  }
  // Sole holder again (the function kept no copy): the buffer is the
  // message's again, for the caller to give back to its pool.
  if (!values)
    if (auto bytes = packet[0].take_unique_bytes()) m.data = std::move(*bytes);
  std::optional<uint64_t> frame;
  {
    StepTimer t(sd.telemetry.observers.get(), THIS_THREAD.timing_slot, RuntimeStep::IdFunction);
    std::array<CmTypes, 1> arg{payload};
    frame = packet_number_of(st.id_function(arg));
  }
  if (!frame) fatal("ID function did not return a valid number for frame");
  if (!sd.config.shard.owns(*frame)) {
    // Another instance's frame: a sender may send every frame to every
    // host. Counted, not admitted, not logged per packet.
    NetworkInfra& net = sd.network;
    net.other_shard_packets.fetch_add(1, std::memory_order_relaxed);
    if (net.other_shard_seen.mark_seen(*frame)) net.other_shard_frames.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  admit_packet(sd, *frame, std::move(payload), PacketOrigin{m.core_id, m.socket_id, m.received_at}, thread_id, batch);
}

// Instance `info.index` of the packet node of the frame in `info.slot` has
// its value. With a network frame program the value goes straight to its
// cell, and the thread that counts off the frame's last packet hands the rest
// of the frame to the worker as one task (the counts order the stores before
// the program's reads). Otherwise the completion goes to `batch`, whose drive
// counts the successors down.
void complete_packet_instance(SharedData& sd, const NodeInfo& info, CmTypes value, std::vector<BatchItem>& batch) {
  const std::optional<FrameProgram>& program = sd.cache.network_program;
  if (!program) {
    batch.push_back(BatchItem{info, std::move(value)});
    return;
  }
  sd.results.frame->set(info, std::move(value));
  if (sd.slot_data.at(info.slot).slot_pending_tasks.fetch_sub(1, std::memory_order_acq_rel) != program->instances + 1)
    return;
  NodeInfo& whole = READY_FRAMES.emplace_back();
  whole.slot = info.slot;
  whole.gen = info.gen;
  whole.whole_frame = true;
}

// Runs the frames whose packets this thread completed, here: no hand-off to
// the worker and no wake-up. Called with no admission guard held, since the
// frame's completion waits for the slot's admissions.
void run_ready_frames(SharedData& sd) {
  std::vector<NodeInfo>& ready = READY_FRAMES;
  for (size_t k = 0; k < ready.size(); ++k) run_task(sd, ready[k], nullptr, 0, nullptr);
  ready.clear();
}

// Timed-out frames are looked for at most once a millisecond per thread.
void expire_due_frames(SharedData& sd, uint64_t thread_id, std::vector<BatchItem>& batch) {
  thread_local int64_t next_check = 0;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (now < next_check) return;
  next_check = now + 1'000'000;
  expire_incomplete_frames(sd, now, thread_id, batch);
  drive(sd, batch, thread_id);
}

// A receiver thread admitting packets files its runtime steps under the
// first resolution thread's timing slot (it has none of its own).
void adopt_receiver_thread(const SharedData& sd) {
  if (THIS_THREAD.timing_slot == kNotAWorker) THIS_THREAD.timing_slot = sd.config.slots;
}

// The frame in `slot` has all its packets: counted once as received.
void frame_received(SharedData& sd, NetworkState& st, uint64_t slot, uint64_t thread_id) {
  NetworkInfra& net = sd.network;
  SlotAtomics& a = sd.slot_data.at(slot);
  if (a.packet_complete.exchange(true, std::memory_order_acq_rel)) {
    VDEBUG_PRINT("Thread {} -- Slot {} completion already claimed by another thread", thread_id, slot);
    return;
  }
  VDEBUG_PRINT("Thread {} -- All {} packets received for slot {} | pending_tasks={}, pending_cond={}", thread_id,
               st.frame_packets, slot, a.slot_pending_tasks.load(std::memory_order_relaxed),
               a.slot_pending_cond_tasks.load(std::memory_order_relaxed));
  const uint64_t received = net.frames_received.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (received == sd.config.max_frames) {
    VLOG_INFO("all frames received, receivers will shut down", kv("frames", received),
              kv("packets_per_frame", st.frame_packets));
    net.receive_finished.store(true, std::memory_order_release);
  }
}

}  // namespace

NetworkState::~NetworkState() {
  receiver_shutdown->store(true, std::memory_order_release);
  for (auto& t : receivers)
    if (t.joinable()) t.join();
}

std::optional<uint64_t> packet_number_of(const CmTypes& v) {
  switch (v.tag()) {
    case Tag::U8:
    case Tag::U16:
    case Tag::U32:
    case Tag::U64:
    case Tag::Usize:
      return v.as_u64();
    case Tag::U128:
      return static_cast<uint64_t>(v.as_u128());
    case Tag::I8:
    case Tag::I16:
    case Tag::I32:
    case Tag::I64:
      if (v.as_i64() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.as_i64());
    case Tag::I128:
      if (v.as_i128() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.as_i128());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> check_network_request(const GraphNetworkConfig& config,
                                                 uint64_t requested_receiver_threads) {
  if (!config.extract_packet_func)
    return std::string("network_config extract_packet_func does not name a registered function");
  if (!config.id_function) return std::string("network_config id_function does not name a registered function");
  if (requested_receiver_threads == 0)
    return std::string("receiver_threads must be >= 1 when the graph has a network_config (got 0)");
  return std::nullopt;
}

varek_types::Result<Unit> build_network(SharedData& sd, uint64_t socket_recv_buf_bytes) {
  const GraphNetworkConfig& nc = *sd.graph().network_config;
  // The requested receiver count is checked by the caller that still knows it
  // (the core allocation may have scaled it down to 0, which is allowed).
  if (auto err = check_network_request(nc, 1)) return Err{*err};

  auto st = std::make_shared<NetworkState>();
  st->extract = *nc.extract_packet_func;
  st->id_function = *nc.id_function;
  st->index_function = nc.index_function;
  for (const Arg& a : nc.index_args)
    if (!a.condition) st->index_args.push_back(&a);
  st->frame_packets = nc.frame_packets;
  st->buffer_depth = nc.buffer_depth;
  st->slot_admission = std::make_unique<SlotAdmission[]>(sd.slot_data.num_slots);
  NetworkIngestConfig ic;
  ic.address = nc.address;
  ic.start_port = nc.start_port;
  ic.num_sockets = nc.num_sockets;
  ic.frame_packets = nc.frame_packets;
  ic.recv_pool_size = sd.config.recv_pool_size;
  ic.socket_recv_buf_bytes = socket_recv_buf_bytes;
  st->ingest = make_network_ingest(ic);
  sd.network.state = std::move(st);
  return Unit{};
}

void admit_packet(SharedData& sd, uint64_t frame, CmTypes payload, const PacketOrigin& origin, uint64_t thread_id,
                  std::vector<BatchItem>& batch) {
  NetworkState& st = state_of(sd);
  BadPacketLog& bad = *st.ingest.bad_packets;
  NetworkInfra& net = sd.network;
  SlotData& d = sd.slot_data;
  if (frame_is_dropped(sd, frame)) {
    net.dropped_frame_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (frame_is_finished(sd, frame)) {
    // A late or repeated datagram: taking a slot for it would open a frame
    // whose other packets are gone, and that slot would never complete.
    VLOG_WARN_LIMITED(bad.at(origin.socket_id, BadPacket::FinishedFrame), "packet of a finished frame, discarded",
                      kv("frame", frame), kv("socket_id", origin.socket_id));
    return;
  }

  std::pair<uint64_t, AssignOutcome> assigned;
  if (const std::optional<uint64_t> held = active_slot_of(sd, frame)) {
    assigned = {*held, AssignOutcome::Existing};
  } else {
    if (behind_parked_frame(sd, frame)) {
      park_pending_packet(sd, frame, std::move(payload), origin, st.buffer_depth);
      return;
    }
    StepTimer t(sd.telemetry.observers.get(), THIS_THREAD.timing_slot, RuntimeStep::SlotAssignment);
    assigned = assign_frame_to_available_slot(sd, frame);
  }
  if (assigned.second == AssignOutcome::Closed) {
    net.packets_after_stop.fetch_add(1, std::memory_order_relaxed);  // reported by run control
    return;
  }
  if (assigned.second == AssignOutcome::NoSlot) {
    park_pending_packet(sd, frame, std::move(payload), origin, st.buffer_depth);
    return;
  }
  const uint64_t slot = assigned.first;
  // The frame may have finished, and left its slot, between the check above
  // and the assignment: then it was just opened again.
  if (assigned.second == AssignOutcome::Activated && frame_is_dropped(sd, frame)) {
    // Dropped from the full pending-frame buffer while this thread got it a
    // slot: none of its other packets will be admitted.
    release_reopened_slot(sd, slot, frame);
    net.dropped_frame_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (assigned.second == AssignOutcome::Activated && frame_is_finished(sd, frame)) {
    release_reopened_slot(sd, slot, frame);
    VLOG_WARN_LIMITED(bad.at(origin.socket_id, BadPacket::FinishedFrame), "packet of a finished frame, discarded",
                      kv("frame", frame), kv("socket_id", origin.socket_id));
    return;
  }
  if (assigned.second == AssignOutcome::Activated) {
    std::vector<NodeInfo>& spawn = PACKET_SPAWN;
    spawn.clear();
    append_initial_nodes(sd, slot, spawn);
    VDEBUG_PRINT("Slot {} newly activated (frame {}), spawning {} initial nodes", slot, frame, spawn.size());
    if (!spawn.empty()) dispatch_nodes(sd, spawn);
  }

  // From here on the packet changes the slot's state; the slot must still hold
  // its frame, which another resolution thread may have completed meanwhile.
  std::optional<AdmissionGuard> guard;
  guard.emplace(st, slot);
  if (!slot_holds_open_frame(sd, st, slot, frame)) {
    VLOG_WARN_LIMITED(bad.at(origin.socket_id, BadPacket::FinishedFrame), "packet of a finished frame, discarded",
                      kv("frame", frame), kv("socket_id", origin.socket_id));
    return;
  }
  SlotAtomics& a = d.at(slot);
  uint64_t index = 0;
  uint64_t count = 0;  // received packets of the frame including this one
  if (st.index_function) {
    std::vector<CmTypes>& args = INDEX_ARGS;
    args.clear();
    args.push_back(payload);
    for (const Arg* arg : st.index_args) (void)collect_arg_result(sd, *arg, 0, 0, 0, slot, 0, args);
    auto idx = packet_number_of((*st.index_function)(args));
    args.clear();
    if (!idx) fatal("index_function must return usize");
    index = *idx;
    if (index >= st.frame_packets) {
      // Its result cell and counters do not exist: storing it would write
      // past the frame's packet node.
      VLOG_WARN_LIMITED(bad.at(origin.socket_id, BadPacket::IndexBeyondFrame),
                        "packet index beyond frame_packets, discarded", kv("frame", frame), kv("index", index),
                        kv("frame_packets", st.frame_packets), kv("socket_id", origin.socket_id));
      return;
    }
    // A second packet with the same index would complete that instance twice
    // and count the frame complete with another index still missing.
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (net.received_indexes[slot * net.index_words + index / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) {
      VLOG_WARN_LIMITED(bad.at(origin.socket_id, BadPacket::DuplicateIndex), "duplicate packet index, discarded",
                        kv("frame", frame), kv("index", index), kv("socket_id", origin.socket_id));
      return;
    }
    count = a.packet_count.fetch_add(1, std::memory_order_acq_rel) + 1;
  } else {
    index = a.packet_count.fetch_add(1, std::memory_order_acq_rel);
    count = index + 1;
    if (index >= st.frame_packets) {
      VLOG_WARN_LIMITED(bad.at(origin.socket_id, BadPacket::IndexBeyondFrame),
                        "packet index beyond frame_packets, discarded", kv("frame", frame), kv("index", index),
                        kv("frame_packets", st.frame_packets), kv("socket_id", origin.socket_id));
      return;
    }
  }

  NodeInfo info;
  info.slot = slot;
  info.index = index;
  info.count = 1;
  info.pred_index = 0;
  info.gen = d.gen32(slot);
  info.node = 0;
  info.is_post = false;

  const uint64_t bit = uint64_t{1} << slot;
  bool active = (d.active_mask.load(std::memory_order_acquire) & bit) != 0;
  if (!active) {
    // Checked again under the parked-list lock: the round robin sets the bit
    // before it takes the list, so a packet appended here is never missed.
    active = d.table.with_parked(slot, [&](std::vector<ParkedPacket>& parked) {
      const bool now_active = (d.active_mask.load(std::memory_order_acquire) & bit) != 0;
      if (!now_active) parked.emplace_back(info, std::move(payload));
      return now_active;
    });
  }

  if (sd.telemetry.recorder && slot_holds_record_frame(sd, slot)) {
    const auto since = origin.received_at - sd.telemetry.start;
    const u128 start =
        since.count() > 0 ? static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) : 0;
    submit_engine_record(sd, sd.post_slot(), start, start + kPacketRecordNs, origin.core_id, 0, index);
  }
  if (sd.telemetry.trace) sd.telemetry.trace->packet(origin.core_id, origin.socket_id, frame, index, origin.received_at);

  st.slot_admission[slot].admitted.fetch_add(1, std::memory_order_relaxed);
  st.slot_admission[slot].last_packet_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(origin.received_at.time_since_epoch()).count(),
                                               std::memory_order_relaxed);
  if (count == st.frame_packets) frame_received(sd, st, slot, thread_id);
  // The index and count are taken: the frame cannot complete, nor its slot
  // move on, before this packet's value is counted off below.
  guard.reset();
  if (active) complete_packet_instance(sd, info, std::move(payload), batch);
  run_ready_frames(sd);
}

void expire_incomplete_frames(SharedData& sd, int64_t now_ns, uint64_t thread_id, std::vector<BatchItem>& batch) {
  NetworkState& st = state_of(sd);
  NetworkInfra& net = sd.network;
  SlotData& d = sd.slot_data;
  const int64_t timeout = st.incomplete_frame_timeout.count();
  uint64_t active = d.active_mask.load(std::memory_order_acquire);
  while (active) {
    const uint64_t slot = static_cast<uint64_t>(__builtin_ctzll(active));
    active &= active - 1;
    if (slot >= d.num_slots) break;
    SlotAdmission& sa = st.slot_admission[slot];
    SlotAtomics& a = d.at(slot);
    const int64_t last = sa.last_packet_ns.load(std::memory_order_relaxed);
    if (last == 0 || now_ns - last < timeout) continue;
    if (a.packet_count.load(std::memory_order_acquire) >= st.frame_packets) continue;
    const uint64_t frame = a.slot_frames.load(std::memory_order_acquire);
    if (frame == ~uint64_t{0} || sa.expired_frame.load(std::memory_order_acquire) == frame) continue;
    AdmissionGuard guard(st, slot);
    if (!slot_holds_open_frame(sd, st, slot, frame)) continue;
    if (sa.expired_frame.exchange(frame, std::memory_order_acq_rel) == frame) continue;  // another thread has it

    NodeInfo info;
    info.slot = slot;
    info.count = 1;
    info.gen = d.gen32(slot);
    info.node = 0;
    uint64_t filled = 0, count = 0;
    const auto fill = [&](uint64_t index) {
      info.index = index;
      complete_packet_instance(sd, info, CmTypes::None(), batch);
      ++filled;
    };
    if (st.index_function) {
      for (uint64_t index = 0; index < st.frame_packets; ++index) {
        const uint64_t bit = uint64_t{1} << (index % 64);
        if (net.received_indexes[slot * net.index_words + index / 64].fetch_or(bit, std::memory_order_acq_rel) & bit)
          continue;
        count = a.packet_count.fetch_add(1, std::memory_order_acq_rel) + 1;
        fill(index);
      }
    } else {
      for (;;) {
        const uint64_t index = a.packet_count.fetch_add(1, std::memory_order_acq_rel);
        if (index >= st.frame_packets) break;
        count = index + 1;
        fill(index);
      }
    }
    net.missing_packets.fetch_add(filled, std::memory_order_relaxed);
    VLOG_WARN("incomplete frame timed out, missing packets filled in as None", kv("frame", frame), kv("slot", slot),
              kv("missing", filled), kv("frame_packets", st.frame_packets));
    if (filled != 0 && count == st.frame_packets) frame_received(sd, st, slot, thread_id);
  }
  run_ready_frames(sd);
}

void park_pending_packet(SharedData& sd, uint64_t frame, CmTypes payload, const PacketOrigin& origin,
                         uint64_t buffer_depth) {
  NetworkInfra& net = sd.network;
  if (frame >= net.fates.trackable()) {
    VLOG_WARN_LIMITED(state_of(sd).ingest.bad_packets->at(origin.socket_id, BadPacket::BeyondFrameRange),
                      "packet beyond trackable frame range, discarded", kv("frame", frame),
                      kv("socket_id", origin.socket_id));
    return;
  }
  if (frame_is_dropped(sd, frame)) {
    net.dropped_frame_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // While the frame list is read no frame gets a slot: a frame chosen as the
  // victim below holds none, and one that gets a slot later sees it was
  // dropped and hands the slot back (admit_packet). Lock order: frame list,
  // then pending frames.
  const SlotTable::ReadFrames table = sd.slot_data.table.read_frames();
  const auto holds_slot = [&table](uint64_t f) { return table.holds(f); };
  std::lock_guard g(net.pending_lock);
  const uint64_t capacity = buffer_depth * sd.config.slots;
  if (net.parked_packets.load(std::memory_order_acquire) >= capacity) {
    // The victim is the higher of the arriving frame and the highest parked
    // one, among those without a slot: a frame holding a slot waits for
    // exactly its parked packets. With both holding one, nothing is dropped
    // (re-injection takes those packets next).
    std::optional<uint64_t> victim;
    if (!holds_slot(frame)) victim = frame;
    if (!net.pending_frames.empty()) {
      const uint64_t highest = net.pending_frames.rbegin()->first;
      if (!holds_slot(highest) && (!victim || highest > *victim)) victim = highest;
    }
    if (victim) {
      if (auto it = net.pending_frames.find(*victim); it != net.pending_frames.end()) {
        net.parked_packets.fetch_sub(it->second.size(), std::memory_order_acq_rel);
        net.dropped_frame_packets.fetch_add(it->second.size(), std::memory_order_relaxed);
        net.pending_frames.erase(it);
      }
      mark_frame_dropped(sd, *victim, "pending-frame buffer full");
      if (*victim == frame) {
        net.dropped_frame_packets.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  net.pending_frames[frame].push_back(PendingPacket{origin.core_id, std::move(payload), origin.received_at, origin.socket_id});
  net.parked_packets.fetch_add(1, std::memory_order_acq_rel);
}

void record_last_packet_latency(SharedData& sd, uint64_t slot, uint64_t done_ns) {
  const int64_t last = state_of(sd).slot_admission[slot].last_packet_ns.load(std::memory_order_relaxed);
  if (last > 0 && done_ns >= static_cast<uint64_t>(last))
    sd.telemetry.last_packet_latency.record(done_ns - static_cast<uint64_t>(last));
}

void close_network_frame(SharedData& sd, uint64_t slot) {
  NetworkInfra& net = sd.network;
  NetworkState& st = state_of(sd);
  const uint64_t frame = sd.slot_data.at(slot).slot_frames.load(std::memory_order_acquire);
  net.fates.mark_finished(frame);
  st.slot_admission[slot].closed_frame.store(frame, std::memory_order_seq_cst);
  // An admission that checked the slot before the store above is finishing
  // its changes (a late packet of this frame: a duplicate or an index past
  // the end, so nothing is admitted); one that checks later gives up.
  while (st.slot_admission[slot].admitting.load(std::memory_order_seq_cst) != 0) cpu_relax();
  st.slot_admission[slot].admitted.store(0, std::memory_order_relaxed);
  for (uint64_t w = 0; w < net.index_words; ++w)
    net.received_indexes[slot * net.index_words + w].store(0, std::memory_order_release);
}

void mark_frame_dropped(SharedData& sd, uint64_t frame, std::string_view reason) {
  NetworkInfra& net = sd.network;
  if (!net.fates.mark_dropped(frame)) return;
  sd.telemetry.frames_completed.fetch_add(1, std::memory_order_acq_rel);
  const uint64_t total = net.dropped_frames.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Rate-limited: past capacity a frame is dropped every few microseconds.
  // The exact total is reported when the receivers stop.
  VLOG_WARN_LIMITED(net.drop_log, "frame dropped", kv("frame", frame), kv("total_dropped", total),
                    kv("reason", reason));
}

void process_received_packets(SharedData& sd, uint64_t thread_id) {
  NetworkState& st = state_of(sd);
  std::vector<PacketMessage>& msgs = PACKET_MSGS;
  if (msgs.size() < kPacketsPerCall) msgs.resize(kPacketsPerCall);
  std::vector<BatchItem>& batch = PACKET_BATCH;
  batch.clear();
  const size_t n = st.ingest.packets->try_recv_bulk(msgs.data(), kPacketsPerCall);
  for (size_t k = 0; k < n; ++k) {
    PacketMessage& m = msgs[k];
    take_packet(sd, st, m, thread_id, batch);
    // The buffer goes back to the receiver's pool; a full return channel
    // just frees it.
    if (!m.data.empty() && m.socket_id < st.ingest.buffer_return_senders.size())
      (void)st.ingest.buffer_return_senders[m.socket_id]->try_send(m.data);
  }
  drive(sd, batch, thread_id);
  reinject_parked(sd, thread_id, batch);
  drive(sd, batch, thread_id);
  // Timed-out frames are looked for when no packet came in.
  if (n == 0) expire_due_frames(sd, thread_id, batch);
}

void admit_received_batch(SharedData& sd, std::span<PacketMessage> msgs) {
  NetworkState& st = state_of(sd);
  NetworkInfra& net = sd.network;
  // Every frame is in: the rest is not admitted (the run is ending).
  if (net.receive_finished.load(std::memory_order_acquire)) return;
  adopt_receiver_thread(sd);
  std::vector<BatchItem>& batch = PACKET_BATCH;
  batch.clear();
  // Enough values for every packet the run can hold at once (frames in the
  // slots, parked ones, a pass of batches); the rest are made and freed.
  thread_local RecycledBytes values;
  values.set_limit(sd.config.slots * (st.frame_packets + st.buffer_depth) + 2 * kRecvBatch * kRecvBatchesPerSocket);
  for (PacketMessage& m : msgs) take_packet(sd, st, m, 0, batch, &values);
  drive(sd, batch, 0);
  reinject_parked(sd, 0, batch);
  drive(sd, batch, 0);
  retry_pending_conditions(sd, 0);
}

void receiver_idle(SharedData& sd) {
  if (sd.network.receive_finished.load(std::memory_order_acquire)) return;
  adopt_receiver_thread(sd);
  std::vector<BatchItem>& batch = PACKET_BATCH;
  batch.clear();
  reinject_parked(sd, 0, batch);
  drive(sd, batch, 0);
  expire_due_frames(sd, 0, batch);
  retry_pending_conditions(sd, 0);
}

void process_parked_packets(SharedData& sd, uint64_t slot, std::vector<ParkedPacket> packets) {
  // The slot's generation advanced when it became Active; the packets were
  // stamped while it was Buffering.
  std::vector<BatchItem> batch;
  batch.reserve(packets.size());
  const uint32_t gen = sd.slot_data.gen32(slot);
  for (auto& [info, value] : packets) {
    NodeInfo i = info;
    i.gen = gen;
    batch.push_back(BatchItem{i, std::move(value)});
  }
  drive(sd, batch, thread_id_of_caller(sd));
}

varek_types::Result<Unit> start_receivers(SharedData& sd) {
  NetworkState& st = state_of(sd);
  const GraphNetworkConfig& nc = *sd.graph().network_config;
  ReceiverStartConfig rc;
  rc.receiver_threads = sd.config.receiver_threads;
  rc.receiver_offset = sd.config.receiver_core_start;
  rc.num_sockets = nc.num_sockets;
  rc.buffer_depth = nc.buffer_depth;
  rc.packet_length = nc.packet_length;
  rc.recv_pool_size = sd.config.recv_pool_size;
  // Packets are admitted on the thread that read them: no hop through a
  // channel and another thread per packet.
  SharedData* shared = &sd;
  rc.deliver = [shared](std::span<PacketMessage> msgs) { admit_received_batch(*shared, msgs); };
  rc.idle = [shared] { receiver_idle(*shared); };
  auto threads = start_receiver_threads(rc, st.ingest, st.receiver_shutdown);
  if (!threads.ok()) return Err{threads.error()};
  st.receivers = std::move(threads).value();
  return Unit{};
}

uint64_t dropped_packets(const SharedData& sd) {
  uint64_t total = sd.network.dropped_frame_packets.load(std::memory_order_relaxed);
  if (!sd.network.state) return total;
  for (const auto& d : *sd.network.state->ingest.socket_drops) total += d.load(std::memory_order_relaxed);
  for (const auto& s : *sd.network.state->ingest.sockets) total += s.kernel_drops();
  return total + cut_short_packets(sd);
}

uint64_t cut_short_packets(const SharedData& sd) {
  const NetworkInfra& net = sd.network;
  uint64_t total = net.packets_after_stop.load(std::memory_order_acquire) +
                   net.unread_at_stop.load(std::memory_order_acquire) +
                   net.parked_packets.load(std::memory_order_acquire);
  if (!net.state) return total;
  // A slot's count is reset when its frame completes: what is left belongs
  // to the frames still holding a slot.
  for (const auto& [frame, slot] : sd.slot_data.table.copy_for_outside_reader().second)
    total += net.state->slot_admission[slot].admitted.load(std::memory_order_acquire);
  return total;
}

void stop_receivers(SharedData& sd) {
  NetworkState& st = state_of(sd);
  sd.shutdown.store(true, std::memory_order_release);
  sd.completions.wake.notify_all();
  const uint64_t unread = stop_receiver_threads(st.receivers, *st.receiver_shutdown, st.ingest,
                                                sd.network.dropped_frames.load(std::memory_order_acquire));
  // Once every frame of the run is in, what still comes belongs to no frame
  // of it (another shard's, or a repeat): not counted as dropped.
  if (!sd.network.receive_finished.load(std::memory_order_acquire))
    sd.network.unread_at_stop.fetch_add(unread, std::memory_order_relaxed);
  st.receivers.clear();
}

}  // namespace varek_core
