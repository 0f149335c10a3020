// BoundedChannel under concurrent senders and receivers: every item arrives
// exactly once and the bound is never exceeded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/channel.hpp"

using varek_core::BoundedChannel;

TEST(BoundedChannelConcurrency, ManySendersAndReceiversLoseAndDuplicateNothing) {
  constexpr int kSenders = 3, kReceivers = 2, kPerSender = 5000;
  constexpr size_t kCapacity = 64;
  BoundedChannel<uint64_t> ch(kCapacity);
  // Sender s sends the values s * 5000 to s * 5000 + 4999, so all 15000 are distinct and each one
  // is the index of its own counter here.
  std::vector<std::atomic<uint8_t>> seen(kSenders * kPerSender);
  std::atomic<uint64_t> received{0}, refused{0};
  std::atomic<size_t> max_size{0};

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      uint64_t batch[8];
      // The header has no increment because i moves on by the number of items the channel
      // accepted. With i = 3 and 5 of 8 accepted, i becomes 8, the first refused value, and the
      // next pass starts there.
      for (int i = 0; i < kPerSender;) {
        // Mix single and bulk sends; a refused item is retried.
        if (i % 3 == 0 && i + 8 <= kPerSender) {
          for (int k = 0; k < 8; ++k) batch[k] = static_cast<uint64_t>(s) * kPerSender + i + k;
          size_t n = ch.try_send_bulk(batch, 8);
          i += static_cast<int>(n);
          if (n < 8) refused.fetch_add(1, std::memory_order_relaxed);
        } else {
          uint64_t v = static_cast<uint64_t>(s) * kPerSender + i;
          if (ch.try_send(v)) {
            ++i;
          } else {
            refused.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
          }
        }
        size_t sz = ch.size(), m = max_size.load();
        // A failed exchange reloads m with the stored maximum, so the loop ends once this sample
        // or a larger one from another sender is in place.
        while (sz > m && !max_size.compare_exchange_weak(m, sz)) {
        }
      }
    });
  }
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      uint64_t out[5];
      while (received.load() < static_cast<uint64_t>(kSenders) * kPerSender) {
        size_t n = r == 0 ? ch.try_recv_bulk(out, 5) : (ch.try_recv(out[0]) ? 1 : 0);
        for (size_t k = 0; k < n; ++k) seen[out[k]].fetch_add(1);
        // The shared total is raised after the marks are made; reaching 15000 ends both receivers,
        // including one that is polling an empty channel.
        received.fetch_add(n);
        if (n == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_LE(max_size.load(), kCapacity);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(BoundedChannelConcurrency, RefusedItemStaysWithTheSender) {
  BoundedChannel<std::vector<int>> ch(1);
  std::vector<int> a{1, 2, 3}, b{4, 5};
  EXPECT_TRUE(ch.try_send(a));
  EXPECT_FALSE(ch.try_send(b));
  EXPECT_EQ(b, (std::vector<int>{4, 5}));
  std::vector<int> items[3] = {{7}, {8}, {9}};
  EXPECT_EQ(ch.try_send_bulk(items, 3), 0u);
  std::vector<int> out;
  EXPECT_TRUE(ch.try_recv(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  // The receive freed one slot, so one item is taken from the front of the array and the other two
  // must keep their contents.
  EXPECT_EQ(ch.try_send_bulk(items, 3), 1u);
  EXPECT_EQ(items[1], std::vector<int>{8});
  EXPECT_EQ(items[2], std::vector<int>{9});
}
