#pragma once
// What travels between the receiver threads and the runtime: received
// datagrams (PacketMessage) one way, their emptied buffers the other way.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/channel.hpp"

namespace varek_core {

// One datagram buffer; exactly packet_length bytes long.
using PacketBuffer = std::vector<uint8_t>;

// One received datagram.
struct PacketMessage {
  PacketBuffer data;                                  // exactly packet_length bytes
  std::chrono::steady_clock::time_point received_at;  // right after the read
  uint64_t socket_id = 0;                             // socket it arrived on
  uint64_t core_id = 0;                               // core position of its receiver thread
};

// Receivers -> runtime. Many senders (one per receiver thread), drained by
// the resolution threads.
using PacketChannel = BoundedChannel<PacketMessage>;
// Runtime -> the receiver of one socket. Senders are the resolution threads,
// the single reader is the receiver thread serving the socket.
using BufferReturnChannel = BoundedChannel<PacketBuffer>;

// Packets dropped per socket because the packet channel was full.
using SocketDropCounters = std::vector<std::atomic<uint64_t>>;

// Capacity of the packet channel: room for four whole frames, at least 65536.
inline uint64_t packet_channel_capacity(uint64_t frame_packets) {
  return std::max<uint64_t>(65536, 4 * frame_packets);
}

}  // namespace varek_core
