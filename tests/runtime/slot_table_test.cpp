// The slot table hands out its tables only through guards that take the
// locks in one order; asking out of order ends the process instead of
// deadlocking against a thread that asks in order.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/slot_table.hpp"

namespace varek_core {
namespace {

ParkedPacket packet(uint64_t index) {
  NodeInfo info;
  info.index = index;
  return {info, std::nullopt};
}

TEST(SlotTable, GuardsTakenInOrderNestAndRelease) {
  SlotTable t;
  t.init(2);
  t.with_parked(1, [](std::vector<ParkedPacket>& p) { p.push_back(packet(4)); });
  {
    SlotTable::Write w = t.write();
    w.frames().emplace_back(9, 1);
    w.states()[1] = SlotState::Buffering;
    const std::vector<ParkedPacket> taken = w.take_parked(1);  // third in the order, under both
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first.index, 4u);
  }
  {
    const SlotTable::ReadFrames frames = t.read_frames();
    EXPECT_TRUE(frames.holds(9));
    EXPECT_FALSE(frames.holds(1));
  }
  // Released guards leave nothing held: the reversed pair, one after the other, is fine.
  { const SlotTable::ReadStates states = t.read_states(); }
  { const SlotTable::ReadFrames frames = t.read_frames(); }
  auto [states, frames] = t.copy_for_outside_reader();
  EXPECT_EQ(states, (std::vector<SlotState>{SlotState::Inactive, SlotState::Buffering}));
  EXPECT_EQ(frames, (FrameSlots{{9, 1}}));
  // An early unlock gives the ranks back too.
  SlotTable::Write w = t.write();
  w.unlock();
  { const SlotTable::ReadFrames again = t.read_frames(); }
}

TEST(SlotTableDeathTest, OutOfOrderRequestsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string message = "slot table locks taken out of order";
  EXPECT_EXIT(
      {
        SlotTable t;
        t.init(1);
        const SlotTable::ReadStates states = t.read_states();
        const SlotTable::ReadFrames frames = t.read_frames();
      },
      ::testing::ExitedWithCode(101), message);
  EXPECT_EXIT(
      {
        SlotTable t;
        t.init(1);
        t.with_parked(0, [&](std::vector<ParkedPacket>&) { (void)t.read_states(); });
      },
      ::testing::ExitedWithCode(101), message);
  EXPECT_EXIT(
      {
        SlotTable t;
        t.init(1);
        const SlotTable::ReadFrames frames = t.read_frames();
        SlotTable::Write w = t.write();  // would wait for itself
      },
      ::testing::ExitedWithCode(101), message);
}

}  // namespace
}  // namespace varek_core
