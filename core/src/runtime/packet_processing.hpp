#pragma once
// Packet input of the engine: sockets and receiver threads for a run with a
// network configuration, and packet admission, which turns received
// datagrams into completions of the "$network" node of numbered frames.
//
// Admission runs on the resolution threads, several at once. Slot assignment
// is serialised by the slot tables' locks, the pending-frame buffer has its
// own lock, and the per-slot packet count and completion claim are atomics,
// so exactly one thread releases a complete frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/receiver_set.hpp"
#include "runtime/resolution.hpp"
#include "runtime/shared_data.hpp"
#include "varek_types/result.hpp"

namespace varek_core {

// Per slot: admissions between their check that the slot still holds their
// frame and the end of their changes to the slot, and the frame the slot last
// closed (all ones: none). A slot that closes its frame waits for the
// admissions in progress, and an admission that starts later sees the closed
// frame, so a late packet never lands in the slot's next frame. One cache
// line per slot: every admitted packet updates its slot's count.
struct alignas(64) SlotAdmission {
  std::atomic<uint64_t> admitting{0};
  std::atomic<uint64_t> closed_frame{~uint64_t{0}};
  // Arrival (steady clock, ns) of the slot's latest admitted packet, and the
  // frame whose missing packets were last filled in (all ones: none); see
  // expire_incomplete_frames.
  std::atomic<int64_t> last_packet_ns{0};
  std::atomic<uint64_t> expired_frame{~uint64_t{0}};
  // Datagrams admitted into the slot's current frame (filled-in ones not
  // included): what a stop that abandons the frame leaves uncounted.
  std::atomic<uint64_t> admitted{0};
};

// Receiver-side state of a run (SharedData::network.state).
struct NetworkState {
  NetworkIngest ingest;
  std::vector<std::thread> receivers;
  // Receivers stop on this flag, not on SharedData::shutdown, so that a
  // thread left running after a failed start never reads freed state.
  std::shared_ptr<std::atomic<bool>> receiver_shutdown = std::make_shared<std::atomic<bool>>(false);
  varek_types::NodeFn extract = nullptr;
  varek_types::NodeFn id_function = nullptr;
  std::optional<varek_types::NodeFn> index_function;
  std::vector<const Arg*> index_args;  // the index function's arguments without a condition
  uint64_t frame_packets = 0;
  uint64_t buffer_depth = 0;
  std::unique_ptr<SlotAdmission[]> slot_admission;  // one per slot
  // A frame holding an Active slot that has received no packet for this long
  // gets its missing packets filled in (expire_incomplete_frames).
  std::chrono::nanoseconds incomplete_frame_timeout{std::chrono::seconds(1)};

  NetworkState() = default;
  NetworkState(const NetworkState&) = delete;
  NetworkState& operator=(const NetworkState&) = delete;
  ~NetworkState();
};

// Checks made before any packet is awaited: the configuration must name a
// registered extract_packet_func and id_function, and a requested receiver
// thread count of 0 is refused. Empty when fine, else the message.
std::optional<std::string> check_network_request(const GraphNetworkConfig& config,
                                                 uint64_t requested_receiver_threads);

// Called by build(): checks the hooks, binds the sockets and creates the
// channels (sd.network.state). Only with a network configuration.
varek_types::Result<varek_types::Unit> build_network(SharedData& sd, uint64_t socket_recv_buf_bytes);

// Resolution loop step: takes the received packets without blocking and
// admits them, then re-injects parked packets of frames that can have a slot
// now. `thread_id` is the resolution thread's index. Only with a network
// configuration, until receive_finished is set.
void process_received_packets(SharedData& sd, uint64_t thread_id);

// Receiver-thread side (run to completion): admits a batch of datagrams
// where they were read and drives the completions it produced, then gives
// parked frames the slots that are free. Each message's buffer is left in
// its `data` when the payload hook kept no copy of it.
void admit_received_batch(SharedData& sd, std::span<PacketMessage> msgs);
// A receiver with nothing to read: parked frames, timed-out frames and
// waiting conditions get their turn.
void receiver_idle(SharedData& sd);

// Hands the packets parked for a slot that just became Active to batch
// processing (slot-priority round robin).
void process_parked_packets(SharedData& sd, uint64_t slot, std::vector<ParkedPacket> packets);

// Run control starts the receiver threads before the first frame and, once
// the run is over, stops and joins them and reports the losses. The error
// text is the system error of a failed thread start.
varek_types::Result<varek_types::Unit> start_receivers(SharedData& sd);
void stop_receivers(SharedData& sd);

// Packets lost so far: those the kernel dropped (socket buffer full), those
// the packet channel had no room for, and those of dropped frames. Any
// thread; reads /proc, so not for hot paths.
uint64_t dropped_packets(const SharedData& sd);
// Datagrams received that the end of the run left in no frame: admitted into
// frames abandoned in their slots, parked, refused after the stop, and left
// unread on the sockets while frames were still due. Part of
// dropped_packets; exact once the receivers have stopped.
uint64_t cut_short_packets(const SharedData& sd);

// --- admission steps, exposed for tests ---------------------------------------

// The frame number (or in-frame index) a hook returned: unsigned integers,
// U128 by its low 64 bits, signed integers (I128 by its low 64 bits) when
// not negative. Anything else (Isize, floats, text, None, ...) is absent.
std::optional<uint64_t> packet_number_of(const varek_types::CmTypes& v);

// Where a packet came from: the receiver's core position (its scheduler
// record's worker column), the socket (its warnings) and the arrival time.
struct PacketOrigin {
  uint64_t core_id = 0;
  uint64_t socket_id = 0;
  std::chrono::steady_clock::time_point received_at;
};

// Resolution loop step (network runs): a frame whose slot is Active, which
// still misses packets and has received none for incomplete_frame_timeout,
// gets its missing packets as None values, so its tasks run and the slot
// completes and takes the next frame. Without this a lost datagram, or a stray
// one naming a frame nobody sends, would hold its slot for the rest of the
// run. One thread fills each frame in (expired_frame is claimed by exchange);
// a real packet racing the fill-in takes its index first or is a duplicate.
// `now_ns` is the steady clock's reading. Completions go to `batch`.
void expire_incomplete_frames(SharedData& sd, int64_t now_ns, uint64_t thread_id, std::vector<BatchItem>& batch);

// Admits one packet of a known frame; completions of Active slots are
// appended to `batch` for the caller to drive. Discarded packets are warned
// about through the socket's rate limits (NetworkIngest::bad_packets).
void admit_packet(SharedData& sd, uint64_t frame, varek_types::CmTypes payload, const PacketOrigin& origin,
                  uint64_t thread_id, std::vector<BatchItem>& batch);
// Parks one packet of a frame that has no slot; drops the newest frame when
// the buffer is full.
void park_pending_packet(SharedData& sd, uint64_t frame, varek_types::CmTypes payload, const PacketOrigin& origin,
                         uint64_t buffer_depth);
// Marks a frame dropped once: it counts as completed and is reported.
void mark_frame_dropped(SharedData& sd, uint64_t frame, std::string_view reason);

// When slot `slot` completes its frame at `done_ns` (steady clock): the time
// since its latest datagram arrived goes to last_packet_latency.
void record_last_packet_latency(SharedData& sd, uint64_t slot, uint64_t done_ns);

// When slot `slot` completes its frame: later packets of that frame are
// discarded, and the slot's record of admitted indexes starts empty. Waits
// for admissions to the slot that are in progress.
void close_network_frame(SharedData& sd, uint64_t slot);

}  // namespace varek_core
