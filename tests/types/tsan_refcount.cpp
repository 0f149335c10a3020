// Values copied and dropped concurrently from several threads: the payload
// must be freed exactly once, by whichever thread drops the last handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "varek_types/cm_types.hpp"

using namespace varek_types;

namespace {
// The counter is atomic because the last handle may be dropped on any of the threads.
struct Tracked {
  explicit Tracked(std::atomic<int>* deaths) : deaths(deaths) {}
  ~Tracked() { deaths->fetch_add(1); }
  std::atomic<int>* deaths;
  int payload = 17;
};
}  // namespace

TEST(RefcountThreads, LastDropFreesOnce) {
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> deaths{0};
  for (int round = 0; round < kRounds; ++round) {
    CmTypes shared = CmTypes::CustomType(AnyBox::make<Tracked>(&deaths));
    CmTypes vec = CmTypes::VecCmt({shared, CmTypes::String("s")});
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < kThreads; ++t) {
      // Capturing by value gives each thread its own handles before main drops the originals.
      threads.emplace_back([mine = vec, held = shared.to_any_held(), &sum]() mutable {
        for (int i = 0; i < 50; ++i) {
          CmTypes c = mine;
          // Copying the element also raises the count of the nested custom payload.
          CmTypes d = c.as_vec()[0];
          sum.fetch_add(static_cast<Tracked*>(held.held_object())->payload, std::memory_order_relaxed);
        }
        mine = CmTypes();
        held = CmTypes();
      });
    }
    // Dropped before the joins, so main competes with the workers for the last release.
    shared = CmTypes();
    vec = CmTypes();
    for (auto& th : threads) th.join();
    EXPECT_EQ(sum.load(), kThreads * 50 * 17);
  }
  // One payload per round: fewer deaths mean a leak, more a double free.
  EXPECT_EQ(deaths.load(), kRounds);
}
