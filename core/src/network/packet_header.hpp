#pragma once
// The datagram header that the shipped packet functions read and the traffic
// generator writes (all little-endian):
//
//   offset 0  u64  frame number
//   offset 8  u32  index of the packet within its frame
//   offset 12 ...  data
//
// packet_length counts the header, so it must be at least kPacketHeaderBytes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace varek_core {

inline constexpr size_t kPacketHeaderBytes = 12;

struct PacketHeader {
  uint64_t frame = 0;
  uint32_t index = 0;
};

namespace packet_header_detail {
template <class T>
T load_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}
template <class T>
void store_le(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace packet_header_detail

inline void write_packet_header(std::span<uint8_t> out, PacketHeader h) {
  packet_header_detail::store_le<uint64_t>(out.data(), h.frame);
  packet_header_detail::store_le<uint32_t>(out.data() + 8, h.index);
}

// The header of a datagram, or nothing when it is shorter than the header.
inline std::optional<PacketHeader> read_packet_header(std::span<const uint8_t> in) {
  if (in.size() < kPacketHeaderBytes) return std::nullopt;
  return PacketHeader{packet_header_detail::load_le<uint64_t>(in.data()),
                      packet_header_detail::load_le<uint32_t>(in.data() + 8)};
}

}  // namespace varek_core
