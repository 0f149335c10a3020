/*
 * Gives each kind of bad datagram its log name and writes the closing totals, read from the
 * limiters that counted the events.
 */
#include "network/bad_packet_log.hpp"

namespace varek_core {

static constexpr std::string_view kLogTarget = "varek_core::network";

std::string_view bad_packet_name(BadPacket kind) {
  switch (kind) {
    case BadPacket::WrongSize:
      return "wrong_size";
    case BadPacket::IndexBeyondFrame:
      return "index_beyond_frame";
    case BadPacket::DuplicateIndex:
      return "duplicate_index";
    case BadPacket::FinishedFrame:
      return "finished_frame";
    case BadPacket::BeyondFrameRange:
      return "beyond_frame_range";
  }
  return "unknown";
}

void BadPacketLog::report() const {
  // The bound is inclusive to reach the extra set shared by out-of-range sockets, which is
  // reported with socket_id equal to sockets_.
  for (uint64_t s = 0; s <= sockets_; ++s)
    for (size_t k = 0; k < kBadPacketKinds; ++k) {
      // Same layout as slot().
      const uint64_t n = limiters_[s * kBadPacketKinds + k].total();
      if (n) VLOG_WARN("bad packets discarded", kv("socket_id", s), kv("kind", bad_packet_name(static_cast<BadPacket>(k))),
                       kv("count", n));
    }
}

}  // namespace varek_core
