#pragma once
// Starting and stopping the receiver threads of a run: which thread serves
// which sockets on which core, and the loss report at the end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/bad_packet_log.hpp"
#include "network/packet.hpp"
#include "network/udp_socket.hpp"
#include "varek_types/result.hpp"
#include "common/run_defaults.hpp"

namespace varek_core {

// One receiver thread to start.
struct ReceiverAssignment {
  std::string name;           // "rx-{s}" (one socket each) or "rx-multi-{t}"
  uint64_t thread_index = 0;  // t, or s in one-to-one mode
  uint64_t first_socket = 0;  // sockets [first_socket, end_socket)
  uint64_t end_socket = 0;
  uint64_t core_id = 0;  // core position
  bool pin = true;
};

// Splits num_sockets among receiver_threads threads placed from core position
// receiver_offset on. Fewer threads than sockets: round robin, thread t serves
// a chunk of ceil(num_sockets / threads) sockets (the last chunks may be
// short or empty). Otherwise one thread per socket; surplus threads are not
// planned. Zero threads (the core allocation had no core left for them) plans
// one unpinned thread over all sockets, so input still works on small
// machines.
std::vector<ReceiverAssignment> plan_receiver_threads(uint64_t receiver_threads, uint64_t num_sockets,
                                                      uint64_t receiver_offset);

// The receiving ends of the per-socket buffer return channels, each handed
// out once to the receiver thread that serves the socket.
class BufferReturnReceivers {
 public:
  explicit BufferReturnReceivers(std::vector<std::shared_ptr<BufferReturnChannel>> channels);
  size_t size() const { return slots_.size(); }
  // Fatal "buffer_return_receivers already taken" on a second take.
  std::shared_ptr<BufferReturnChannel> take(size_t socket);

 private:
  struct Slot {
    std::mutex lock;
    std::optional<std::shared_ptr<BufferReturnChannel>> channel;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Everything the receivers and packet admission share for one run, created
// when the runtime is assembled.
struct NetworkIngest {
  std::shared_ptr<PacketChannel> packets;
  std::shared_ptr<const std::vector<NetworkSocket>> sockets;
  std::shared_ptr<SocketDropCounters> socket_drops;
  // Sending ends, one per socket: the runtime returns consumed buffers here.
  std::vector<std::shared_ptr<BufferReturnChannel>> buffer_return_senders;
  std::shared_ptr<BufferReturnReceivers> buffer_return_receivers;
  // Warnings about discarded datagrams, limited per socket and kind.
  std::shared_ptr<BadPacketLog> bad_packets;
};

struct NetworkIngestConfig {
  std::string address;
  uint64_t start_port = 0;
  uint64_t num_sockets = 0;
  uint64_t frame_packets = 0;
  uint64_t recv_pool_size = defaults::kRecvPoolSize;
  uint64_t socket_recv_buf_bytes = defaults::kSocketRecvBufBytes;
};

// Creates the packet channel, binds the sockets and creates the drop counters
// and buffer return channels. Without a network configuration use
// make_empty_network_ingest().
NetworkIngest make_network_ingest(const NetworkIngestConfig& cfg);
// Packet channel of capacity 1, no sockets.
NetworkIngest make_empty_network_ingest();

struct ReceiverStartConfig {
  uint64_t receiver_threads = 0;  // after the core allocation
  uint64_t receiver_offset = 0;   // first receiver core position
  uint64_t num_sockets = 0;       // from the network configuration
  uint64_t buffer_depth = 0;      // only logged
  uint64_t packet_length = 0;
  uint64_t recv_pool_size = 0;
  // Given to every receiver thread (see ReceiverThreadArgs).
  std::function<void(std::span<PacketMessage>)> deliver;
  std::function<void()> idle;
};

// Logs the set-up, checks the socket count (fatal on mismatch) and starts the
// planned threads. On a failed start the threads already started are detached
// and the error is the system's text.
varek_types::Result<std::vector<std::thread>, std::string> start_receiver_threads(
    const ReceiverStartConfig& cfg, NetworkIngest& ingest, std::shared_ptr<const std::atomic<bool>> shutdown);

// Sets the shutdown flag, joins the receivers and logs the packet losses per
// socket and in total, the discarded datagrams per socket and kind, then the
// dropped frames. Returns the datagrams still queued on the sockets once the
// receivers are gone, which it reads and throws away.
uint64_t stop_receiver_threads(std::vector<std::thread>& threads, std::atomic<bool>& shutdown,
                           const NetworkIngest& ingest, uint64_t dropped_frames);

}  // namespace varek_core
