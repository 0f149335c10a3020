#pragma once
// Rate-limited warnings for discarded datagrams: one LogLimiter per kind of
// bad datagram and per socket, so a flood on one socket or of one kind does
// not hide the first occurrences of another.
//
// Shared by the receiver threads (wrong size) and the resolution threads
// (the admission kinds); see LogLimiter for the thread-safety contract.

#include <cstdint>
#include <memory>
#include <string_view>

#include "network/log_limiter.hpp"

namespace varek_core {

enum class BadPacket : uint8_t {
  WrongSize,          // "unexpected packet size"
  IndexBeyondFrame,   // "packet index beyond frame_packets, discarded"
  DuplicateIndex,     // "duplicate packet index, discarded"
  FinishedFrame,      // "packet of a finished frame, discarded"
  BeyondFrameRange,   // "packet beyond trackable frame range, discarded"
};
inline constexpr size_t kBadPacketKinds = 5;

// "wrong_size", "index_beyond_frame", "duplicate_index", "finished_frame",
// "beyond_frame_range".
std::string_view bad_packet_name(BadPacket kind);

class BadPacketLog {
 public:
  // `sockets` sockets; socket numbers beyond them share one extra set.
  explicit BadPacketLog(uint64_t sockets)
      : sockets_(sockets), limiters_(std::make_unique<LogLimiter[]>((sockets + 1) * kBadPacketKinds)) {}

  LogLimiter& at(uint64_t socket, BadPacket kind) { return limiters_[slot(socket, kind)]; }
  uint64_t sockets() const { return sockets_; }
  // Datagrams of this kind discarded on this socket so far.
  uint64_t total(uint64_t socket, BadPacket kind) const {
    return limiters_[slot(socket, kind)].total();
  }

  // One WARN "bad packets discarded" (socket_id, kind, count) per socket and
  // kind that discarded any; called once the receivers have stopped.
  void report() const;

 private:
  uint64_t slot(uint64_t socket, BadPacket kind) const {
    return (socket < sockets_ ? socket : sockets_) * kBadPacketKinds + static_cast<size_t>(kind);
  }

  uint64_t sockets_;
  std::unique_ptr<LogLimiter[]> limiters_;
};

}  // namespace varek_core
