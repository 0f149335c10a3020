#pragma once
// Receiver threads: read datagrams from a range of bound sockets into pooled
// buffers and hand them to the runtime through the packet channel.
//
// One pass visits every socket of the thread's range: it takes back the
// buffers the runtime returned for that socket, then drains the socket with
// recvmmsg in batches, up to a per-socket budget so one busy port cannot
// starve the others. Only when a whole pass found nothing does the thread
// block, in epoll_wait on all its sockets, for 1 ms at first and up to
// kLongestIdleWaitMs while nothing arrives, so the shutdown flag is seen
// within that time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "network/bad_packet_log.hpp"
#include "network/packet.hpp"
#include "network/udp_socket.hpp"
#include "varek_types/result.hpp"

namespace varek_core {

struct ReceiverThreadArgs {
  std::string name;  // thread name ("rx-{s}" or "rx-multi-{t}")
  uint64_t packet_length = 0;
  uint64_t recv_pool_size = 0;  // buffers per socket built before the first receive
  std::shared_ptr<const std::atomic<bool>> shutdown;
  std::shared_ptr<PacketChannel> packets;
  std::shared_ptr<const std::vector<NetworkSocket>> sockets;
  std::shared_ptr<SocketDropCounters> drops;  // one per socket of `sockets`
  // Limits the "unexpected packet size" warnings; created by the loop when
  // absent.
  std::shared_ptr<BadPacketLog> bad_packets;
  uint64_t thread_index = 0;
  uint64_t first_socket = 0;  // serves sockets [first_socket, end_socket)
  uint64_t end_socket = 0;
  uint64_t core_id = 0;  // core position (index into the process's usable cores)
  bool pin = true;       // false: run on every usable core
  // Return channels of the sockets [first_socket, end_socket), in order.
  std::vector<std::shared_ptr<BufferReturnChannel>> buffer_returns;
  // Buffer pools, one per socket of the range; built by spawn_receiver_thread
  // (the loop builds any that are missing).
  std::vector<std::vector<PacketBuffer>> pools;
  // When set, each batch of datagrams read is handed to it on this thread
  // instead of going through `packets`: the runtime admits them where they
  // were read. A message whose `data` it leaves packet_length bytes long
  // gives its buffer back to the pool at once.
  std::function<void(std::span<PacketMessage>)> deliver;
  // Called after a pass that read nothing, before the thread blocks.
  std::function<void()> idle;
};

// recv_pool_size zero-filled buffers of packet_length bytes for each socket of
// the range.
std::vector<std::vector<PacketBuffer>> build_buffer_pools(const ReceiverThreadArgs& args);

// Datagrams read by one recvmmsg call.
inline constexpr unsigned kRecvBatch = 32;
// Batches read from one socket per pass before moving to the next socket.
inline constexpr unsigned kRecvBatchesPerSocket = 4;
// Block in epoll_wait after an empty pass: kIdleWaitMs, doubling after each
// further empty pass up to kLongestIdleWaitMs.
inline constexpr int kIdleWaitMs = 1;
inline constexpr int kLongestIdleWaitMs = 16;

// Builds the buffer pools on the calling thread, then starts a thread named
// args.name running multi_socket_receiver_loop, so the thread can read from
// its first instant. The error is the system's text when the thread cannot be
// started.
varek_types::Result<std::thread, std::string> spawn_receiver_thread(ReceiverThreadArgs args);

// Body of a receiver thread; returns when the shutdown flag is set or on a
// receive error other than "nothing to read".
void multi_socket_receiver_loop(ReceiverThreadArgs args);

// Core ids this process could run on when it started, ascending (read before
// any thread of the process was pinned).
const std::vector<uint64_t>& process_usable_cores();

}  // namespace varek_core
