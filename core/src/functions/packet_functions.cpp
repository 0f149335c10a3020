// The "packet" registry module: network hooks for datagrams in the format of
// network/packet_header.hpp (u64 frame number, u32 in-frame index, data).
//
//   extract_packet_func "packet_payload"  the datagram as Bytes, the same value
//                                         (no copy; the runtime reuses its buffer
//                                         once the frame lets go of it)
//   id_function         "packet_frame_id" U64 frame number
//   index_function      "packet_index"    Usize index within the frame
//   node function       "packet_body"     Bytes after the header
//
// A value that is not Bytes, or too short for the header, gives None (which
// the runtime rejects as a frame number or index).
#include "graph/func_reg.hpp"
#include "network/packet_header.hpp"

namespace varek_core {
namespace {

using varek_types::CmTypes;
using varek_types::Tag;

const std::vector<uint8_t>* first_bytes(std::span<const CmTypes> args) {
  if (args.empty() || !args[0].is(Tag::Bytes)) return nullptr;
  return &args[0].as_bytes();
}

CmTypes packet_payload(std::span<const CmTypes> args) {
  if (!first_bytes(args)) return CmTypes::None();
  return args[0];
}

CmTypes packet_frame_id(std::span<const CmTypes> args) {
  const auto* b = first_bytes(args);
  if (!b) return CmTypes::None();
  auto h = read_packet_header(*b);
  return h ? CmTypes::U64(h->frame) : CmTypes::None();
}

CmTypes packet_index(std::span<const CmTypes> args) {
  const auto* b = first_bytes(args);
  if (!b) return CmTypes::None();
  auto h = read_packet_header(*b);
  return h ? CmTypes::Usize(h->index) : CmTypes::None();
}

CmTypes packet_body(std::span<const CmTypes> args) {
  const auto* b = first_bytes(args);
  if (!b || b->size() < kPacketHeaderBytes) return CmTypes::None();
  return CmTypes::Bytes(std::vector<uint8_t>(b->begin() + kPacketHeaderBytes, b->end()));
}

constexpr FunctionEntry kEntries[] = {
    {"packet_payload", &packet_payload},
    {"packet_frame_id", &packet_frame_id},
    {"packet_index", &packet_index},
    {"packet_body", &packet_body},
};

}  // namespace

extern const FunctionModule varek_module_packet{"packet", kEntries};

}  // namespace varek_core
