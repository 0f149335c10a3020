// RecycledBytes: datagram buffers handed to the graph as Bytes values and
// reused only once the graph has let go of them.
#include "network/recycled_bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace varek_core;
using varek_types::CmTypes;

namespace {

std::vector<uint8_t> filled(uint8_t v, size_t n = 16) { return std::vector<uint8_t>(n, v); }

}  // namespace

// Frames hold their packets for a while, in an order unlike the order of
// arrival; a buffer refilled while a frame still holds it would change that
// frame's payload under it.
TEST(RecycledBytes, AHeldValueKeepsItsBytesAndAReleasedOneIsReused) {
  RecycledBytes ring(1024);
  // Packet k is held for (k % 7) * 3 further packets; one packet (k == 5) is
  // held to the end, like a frame waiting for a lost datagram.
  std::vector<std::pair<uint64_t, std::pair<uint8_t, CmTypes>>> live;
  for (uint64_t k = 0; k < 2000; ++k) {
    std::vector<uint8_t> buffer = filled(static_cast<uint8_t>(k));
    CmTypes v = ring.wrap(buffer);
    ASSERT_EQ(v.as_bytes(), filled(static_cast<uint8_t>(k)));
    // The caller gets a buffer back for its pool: empty (a new value was
    // made) or of the same size.
    EXPECT_TRUE(buffer.empty() || buffer.size() == 16u);
    live.push_back({k == 5 ? ~uint64_t{0} : k + (k % 7) * 3, {static_cast<uint8_t>(k), v}});
    std::erase_if(live, [&](const auto& e) { return e.first < k; });
    for (const auto& [until, value] : live) ASSERT_EQ(value.second.as_bytes(), filled(value.first)) << "packet " << k;
  }
  // Steady state: far fewer values than packets, every other packet reused one.
  EXPECT_LT(ring.size(), 64u);
}

TEST(RecycledBytes, HandsBackBuffersOfTheCallersSizeAndKeepsAtMostItsLimit) {
  RecycledBytes ring(4);
  for (int k = 0; k < 10; ++k) {
    std::vector<uint8_t> b = filled(1, 32);
    (void)ring.wrap(b);  // released at once
  }
  EXPECT_EQ(ring.size(), 1u);
  // A buffer of another length gets one of its own length back.
  std::vector<uint8_t> other = filled(2, 8);
  CmTypes v = ring.wrap(other);
  EXPECT_EQ(v.as_bytes(), filled(2, 8));
  EXPECT_EQ(other.size(), 8u);

  std::vector<CmTypes> held;
  for (int k = 0; k < 10; ++k) {
    std::vector<uint8_t> b = filled(3, 8);
    held.push_back(ring.wrap(b));
  }
  EXPECT_EQ(ring.size(), 4u);
  for (const CmTypes& h : held) EXPECT_EQ(h.as_bytes(), filled(3, 8));
}
