// The "packet" registry module against datagrams in the documented header
// format.
#include <gtest/gtest.h>

#include "graph/func_reg.hpp"
#include "network/packet_header.hpp"

using namespace varek_core;
using varek_types::CmTypes;
using varek_types::Tag;

namespace {

// A failed lookup records a non-fatal failure carrying the name and yields a null function, so a
// missing registration is reported by name.
NodeFn fn(std::string_view name) {
  auto f = func_reg::lookup(name);
  EXPECT_TRUE(f.has_value()) << name;
  return f.value_or(nullptr);
}

// The fill runs first and the header then overwrites its leading 12 bytes, so the first body byte
// is 0xA0 + 12 = 0xAC. Callers that check the body rely on this pattern.
CmTypes datagram(uint64_t frame, uint32_t index, size_t size = 32) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  write_packet_header(b, {frame, index});
  return CmTypes::Bytes(std::move(b));
}

CmTypes call(std::string_view name, std::vector<CmTypes> args) { return fn(name)(args); }

}  // namespace

TEST(PacketHeader, IsLittleEndianFrameThenIndex) {
  std::vector<uint8_t> b(kPacketHeaderBytes);
  write_packet_header(b, {0x0102030405060708ull, 0x0A0B0C0Du});
  EXPECT_EQ(b, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
  auto h = read_packet_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frame, 0x0102030405060708ull);
  EXPECT_EQ(h->index, 0x0A0B0C0Du);
  // Eleven bytes is one short of the header, so the read must yield no value instead of a partial
  // one.
  EXPECT_FALSE(read_packet_header(std::span<const uint8_t>(b).first(11)));
}

TEST(PacketFunctions, ReadFrameAndIndexThroughThePayload) {
  struct Case {
    uint64_t frame;
    uint32_t index;
  };
  // The maxima and the single high bits catch truncation to 32 bits and sign extension: 1 << 40
  // would become 0 in a 32-bit frame, and 1 << 31 would turn negative in a signed index.
  const Case cases[] = {{0, 0}, {5, 3}, {UINT64_MAX, UINT32_MAX}, {1ull << 40, 1u << 31}};
  for (const auto& c : cases) {
    // The runtime hands the id and index functions the extracted payload.
    CmTypes payload = call("packet_payload", {datagram(c.frame, c.index)});
    CmTypes id = call("packet_frame_id", {payload});
    // The extra I32 argument must not disturb the result, because the index comes from the payload
    // in first place.
    CmTypes idx = call("packet_index", {payload, CmTypes::I32(7)});
    ASSERT_TRUE(id.is(Tag::U64));
    ASSERT_TRUE(idx.is(Tag::Usize));
    EXPECT_EQ(id.as_u64(), c.frame);
    EXPECT_EQ(idx.as_usize(), c.index);
  }
}

TEST(PacketFunctions, PayloadSharesTheReceiveBufferAndLetsItGoWithTheFrame) {
  CmTypes packet = datagram(9, 1, 64);
  const uint8_t* received = packet.as_bytes().data();
  CmTypes payload = call("packet_payload", {packet});
  ASSERT_TRUE(payload.is(Tag::Bytes));
  EXPECT_EQ(payload.as_bytes().data(), received);  // no copy
  // While the frame holds the payload the runtime must not refill the buffer.
  EXPECT_EQ(packet.unique_bytes(), nullptr);
  // Once the frame lets go, the runtime can take the buffer back.
  payload = CmTypes();
  // This needs the payload cleared first. The argument vector built for the call is already gone,
  // so packet is then the sole holder of the buffer.
  EXPECT_TRUE(packet.take_unique_bytes().has_value());
}

TEST(PacketFunctions, BodyIsTheDataAfterTheHeader) {
  // Twenty bytes leave eight after the header, 0xAC through 0xB3.
  CmTypes body = call("packet_body", {datagram(1, 2, 20)});
  ASSERT_TRUE(body.is(Tag::Bytes));
  std::vector<uint8_t> expected;
  for (size_t i = kPacketHeaderBytes; i < 20; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
  EXPECT_EQ(body.as_bytes(), expected);
  // A datagram that is all header gives empty Bytes, which is distinct from the none given for
  // unreadable input.
  EXPECT_TRUE(call("packet_body", {datagram(1, 2, kPacketHeaderBytes)}).as_bytes().empty());
}

TEST(PacketFunctions, UnreadableInputGivesNone) {
  // The string has twelve characters, as many as the header has bytes, so it must be refused for
  // its type and not its length. The last entry has the right type but is one byte short.
  const std::vector<std::vector<CmTypes>> inputs = {
      {},
      {CmTypes::U64(5)},
      {CmTypes::String("000000000000")},
      {CmTypes::Bytes(std::vector<uint8_t>(kPacketHeaderBytes - 1, 1))},
  };
  for (auto name : {"packet_frame_id", "packet_index", "packet_body"}) {
    for (size_t i = 0; i < inputs.size(); ++i)
      EXPECT_TRUE(call(name, inputs[i]).is_none()) << name << " input " << i;
  }
  EXPECT_TRUE(call("packet_payload", {CmTypes::U64(1)}).is_none());
}
