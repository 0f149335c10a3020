/*
 * Stores values in the result map and reads them back, checking what each cell returns, what is
 * allocated and what stays alive. Every test builds its own map from a list of per-node factors
 * and a slot count, fills cells with set, then reads through get, try_get or is_filled until
 * reinit_slot empties the slot. Coordinates outside the map are treated by operation: reads come
 * back empty, while set and reinit_slot end the process, so those calls run in death-test
 * children.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "runtime/result_map.hpp"

#include "support/counting_new.hpp"

namespace {

using varek_core::LockFreeResultMap;
using varek_core::NodeInfo;
using varek_types::CmTypes;
using varek_types::Tag;

NodeInfo at(uint64_t slot, uint16_t node, uint64_t index) {
  NodeInfo i;
  i.slot = slot;
  i.node = node;
  i.index = index;
  return i;
}

TEST(ResultMap, OneWordValuesRoundTripWithoutAllocating) {
  // None and Init are in the list because a stored None must still count as filled: try_get has to
  // return true for it.
  const CmTypes values[] = {
      CmTypes::Bool(true),         CmTypes::I8(-1),          CmTypes::I16(-300),
      CmTypes::I32(-70000),        CmTypes::I64(-(1ll << 40)), CmTypes::U8(255),
      CmTypes::U16(65535),         CmTypes::U32(4000000000u), CmTypes::U64(~0ull),
      CmTypes::F32(-1.5f),         CmTypes::F64(3.25),       CmTypes::Char(U'\u00e9'),
      CmTypes::Usize(7),           CmTypes::Isize(-7),       CmTypes::None(),
      CmTypes::Res(3),             CmTypes::Init(),
  };
  LockFreeResultMap map(std::vector<uint64_t>{1}, 1);
  for (const CmTypes& v : values) {
    SCOPED_TRACE(v.debug_text());
    CmTypes out;
    // Read after SCOPED_TRACE has built its text, so that string's allocations stay out of the
    // count.
    const uint64_t before = varek_test::heap_allocations();
    map.set(at(0, 0, 0), v);
    ASSERT_TRUE(map.try_get(0, 0, 0, out));
    EXPECT_EQ(varek_test::heap_allocations(), before);
    EXPECT_EQ(out.tag(), v.tag());
    EXPECT_EQ(out, v);
  }
}

TEST(ResultMap, CellsOfSlotsNodesAndInstancesAreIndependent) {
  // Two nodes (factors 2 and 3), two slots: every cell keeps its own value.
  LockFreeResultMap map(std::vector<uint64_t>{2, 3}, 2);
  // One slot holds 2 + 3 = 5 cells.
  EXPECT_EQ(map.slot_stride(), 5u);
  for (uint64_t s = 0; s < 2; ++s)
    for (uint16_t n = 0; n < 2; ++n)
      for (uint64_t i = 0; i < (n == 0 ? 2u : 3u); ++i) {
        // Distinct for every cell: slot 1, node 1, index 2 gives 112, so a read from a wrong cell
        // shows up as a wrong number.
        const int64_t v = static_cast<int64_t>(s * 100 + n * 10 + i);
        // Odd indexes hold integers and even ones strings, so both storage forms sit side by side
        // in each node.
        map.set(at(s, n, i), i % 2 ? CmTypes::I64(v) : CmTypes::String(std::to_string(v)));
      }
  for (uint64_t s = 0; s < 2; ++s)
    for (uint16_t n = 0; n < 2; ++n)
      for (uint64_t i = 0; i < (n == 0 ? 2u : 3u); ++i) {
        const int64_t v = static_cast<int64_t>(s * 100 + n * 10 + i);
        auto got = map.get(at(s, n, i));
        ASSERT_TRUE(got);
        if (i % 2)
          EXPECT_EQ(got->as_i64(), v);
        else
          EXPECT_EQ(got->as_text(), std::to_string(v));
      }
  map.reinit_slot(0);
  // Checks the highest cell of slot 0 and, below, the lowest of slot 1: a clear that stops short
  // or runs over would show.
  EXPECT_FALSE(map.get(at(0, 1, 2)));
  EXPECT_FALSE(map.is_filled(0, 0, 0));
  EXPECT_TRUE(map.is_filled(1, 0, 0));
  EXPECT_EQ(map.get(at(1, 1, 2))->as_text(), "112");
}

TEST(ResultMap, EmptyAndOutOfRangeReadsYieldNothing) {
  LockFreeResultMap map(std::vector<uint64_t>{2}, 1);
  // A valid cell that was never written; the reads below are each one past a limit.
  EXPECT_FALSE(map.get(at(0, 0, 1)));
  EXPECT_FALSE(map.get(at(1, 0, 0)));  // slot
  EXPECT_FALSE(map.get(at(0, 1, 0)));  // node
  EXPECT_FALSE(map.get(at(0, 0, 2)));  // index
  EXPECT_FALSE(map.is_filled(0, 0, 2));
}

TEST(ResultMap, BoxedValuesShareTheirPayloadAndAreFreedOnReinitAndOverwrite) {
  LockFreeResultMap map(std::vector<uint64_t>{1}, 1);
  CmTypes first = CmTypes::String("first");
  map.set(at(0, 0, 0), first);
  // One reference is the local variable, the other the map's.
  EXPECT_EQ(first.use_count(), 2u);
  {
    auto got = map.get(at(0, 0, 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->as_text(), "first");
    EXPECT_EQ(first.use_count(), 3u);  // a read shares, never copies the text
  }
  CmTypes second = CmTypes::Bytes({1, 2, 3});
  map.set(at(0, 0, 0), second);
  // The reader's reference ended with its scope, so only the map's could still have been held
  // here.
  EXPECT_EQ(first.use_count(), 1u);  // the older boxed value was freed
  EXPECT_EQ(map.get(at(0, 0, 0))->as_bytes().size(), 3u);
  map.reinit_slot(0);
  EXPECT_EQ(second.use_count(), 1u);
  EXPECT_FALSE(map.get(at(0, 0, 0)));
}

TEST(ResultMap, ReadsNormaliseBoolsAndInvalidChars) {
  struct Case {
    const char* name;
    CmTypes stored;
    CmTypes expected;
  } cases[] = {
      {"bool payload 2 reads true", CmTypes::from_raw(Tag::Bool, 2), CmTypes::Bool(true)},
      {"surrogate char reads code 0", CmTypes::from_raw(Tag::Char, 0xD800), CmTypes::Char(0)},
      {"char past the last code point reads code 0", CmTypes::from_raw(Tag::Char, 0x110000), CmTypes::Char(0)},
      {"last code point kept", CmTypes::Char(0x10FFFF), CmTypes::Char(0x10FFFF)},
      {"i8 -1 keeps its sign", CmTypes::I8(-1), CmTypes::I8(-1)},
  };
  LockFreeResultMap map(std::vector<uint64_t>{1}, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    map.set(at(0, 0, 0), c.stored);
    auto got = map.get(at(0, 0, 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tag(), c.expected.tag());
    // Comparing raw bits demands a normalised payload, not just one that counts as true.
    EXPECT_EQ(got->raw_bits(), c.expected.raw_bits());
  }
  map.set(at(0, 0, 0), CmTypes::I8(-1));
  EXPECT_EQ(map.get(at(0, 0, 0))->as_i64(), -1);
}

TEST(ResultMapDeathTest, BadCoordinatesEndTheProcess) {
  // This style re-runs the test binary for each child instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LockFreeResultMap map(std::vector<uint64_t>{2, 3}, 2);
  EXPECT_EXIT(map.set(at(2, 0, 0), CmTypes::I32(1)), testing::ExitedWithCode(101),
              "Invalid node_info: slot=2, id=0");
  EXPECT_EXIT(map.set(at(0, 2, 0), CmTypes::I32(1)), testing::ExitedWithCode(101),
              "Invalid node_info: slot=0, id=2");
  // Node 1 has factor 3, so index 3 is the first invalid one.
  EXPECT_EXIT(map.set(at(0, 1, 3), CmTypes::I32(1)), testing::ExitedWithCode(101),
              "Index 3 out of bounds for node 1");
  EXPECT_EXIT(map.reinit_slot(2), testing::ExitedWithCode(101), "Slot 2 out of bounds");
}

}  // namespace
