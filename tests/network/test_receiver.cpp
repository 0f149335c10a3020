// Sockets, receiver threads and their start/stop, over 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <map>
#include <set>

#include "network/receiver.hpp"
#include "network/receiver_set.hpp"
#include "network/udp_socket.hpp"
#include "udp_fixture.hpp"

using namespace varek_core;
using varek_test::LogCapture;
using varek_test::UdpSender;
using varek_test::free_port_range;
using varek_test::lines_with;
using varek_test::wait_until;

namespace {

std::vector<uint8_t> bytes_of(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// One receiver thread over freshly bound sockets.
struct Receiver {
  // First port of the range; socket i listens on port + i.
  uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PacketChannel> packets;
  std::shared_ptr<const std::vector<NetworkSocket>> sockets;
  std::shared_ptr<SocketDropCounters> drops;
  // One return channel per socket, indexed by absolute socket id even when the thread serves only
  // part of the range.
  std::vector<std::shared_ptr<BufferReturnChannel>> returns;
  ReceiverThreadArgs args;
  std::thread thread;

  // Binds the sockets and fills args but starts no thread, so a test can still change the socket
  // range, core or bad-packet log before calling start(). Datagrams sent after construction
  // already queue in the kernel.
  Receiver(unsigned nsockets, uint64_t packet_length, size_t channel_capacity, uint64_t pool = 8) {
    port = free_port_range(nsockets);
    packets = std::make_shared<PacketChannel>(channel_capacity);
    sockets = std::make_shared<const std::vector<NetworkSocket>>(
        bind_udp_socket_range("127.0.0.1", port, nsockets, 1 << 20));
    drops = std::make_shared<SocketDropCounters>(nsockets);
    for (unsigned i = 0; i < nsockets; ++i) returns.push_back(std::make_shared<BufferReturnChannel>(pool));
    args.name = "rx-test";
    args.packet_length = packet_length;
    args.recv_pool_size = pool;
    args.shutdown = shutdown;
    args.packets = packets;
    args.sockets = sockets;
    args.drops = drops;
    args.first_socket = 0;
    args.end_socket = nsockets;
  }
  // Hands over the return channels of [first_socket, end_socket) only, so the thread's channel 0
  // belongs to first_socket. With a range of 1..3 it gets returns[1] and returns[2]. The range
  // must be final before this call.
  void start() {
    std::vector<std::shared_ptr<BufferReturnChannel>> mine;
    for (uint64_t s = args.first_socket; s < args.end_socket; ++s) mine.push_back(returns[s]);
    args.buffer_returns = mine;
    auto t = spawn_receiver_thread(args);
    ASSERT_TRUE(t.ok());
    thread = std::move(t).value();
  }
  // May be called repeatedly: after the first join the thread is no longer joinable, so the call
  // from the destructor does nothing more. The flag has to be set before the join, or an idle
  // receiver would never return.
  void stop() {
    shutdown->store(true);
    if (thread.joinable()) thread.join();
  }
  // Destroying a std::thread that is still joinable terminates the process, so a test that returns
  // early on a failed assertion still needs this join.
  ~Receiver() { stop(); }

  // Collects up to n messages across several polls, keeping what earlier polls found, and leaves
  // any surplus in the channel. On a timeout it records a failure and returns the shorter vector,
  // so callers that index the result depend on the wait having succeeded.
  std::vector<PacketMessage> take(size_t n) {
    std::vector<PacketMessage> out;
    EXPECT_TRUE(wait_until([&] {
      PacketMessage m;
      while (out.size() < n && packets->try_recv(m)) out.push_back(std::move(m));
      return out.size() == n;
    })) << "got " << out.size() << " of " << n;
    return out;
  }
};

// Returns an empty set when the affinity can't be read, which matches no expected core set and so
// fails the comparison.
std::set<uint64_t> affinity_of(std::thread& t) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<uint64_t> out;
  if (pthread_getaffinity_np(t.native_handle(), sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.insert(static_cast<uint64_t>(c));
  return out;
}

std::string thread_name(std::thread& t) {
  // Linux thread names take at most 16 bytes with the terminator, so this buffer is large enough
  // for the call to succeed.
  char buf[32] = {};
  pthread_getname_np(t.native_handle(), buf, sizeof(buf));
  return buf;
}

}  // namespace

// --- binding ----------------------------------------------------------------

TEST(BindUdpSocketRange, BindsConsecutivePortsAndLogsTheLastOne) {
  uint16_t base = free_port_range(4);
  LogCapture log;
  // 16777216 bytes is 16 MiB, which is the recv_buf_mb=16 expected in the log line. The end port
  // is inclusive: four sockets end at base + 3.
  auto socks = bind_udp_socket_range("127.0.0.1", base, 4, 16777216);
  ASSERT_EQ(socks.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(socks[i].local_port(), base + i);
  EXPECT_EQ(lines_with(log.text(), {"bound UDP sockets", fmt::format("start_port={}", base),
                                    fmt::format("end_port={}", base + 3), "address=127.0.0.1", "recv_buf_mb=16"})
                .size(),
            1u)
      << log.text();
}

// Asks for twice the limit so that the kernel has to cap the request at rmem_max. Linux reports
// double the granted size when SO_RCVBUF is read back, yet the warning is expected to show the
// undoubled figure, so effective equals rmem_max itself.
TEST(BindUdpSocketRange, WarnsWithBothSizesWhenTheKernelGrantsLess) {
  uint64_t rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  // The socket option takes an int, so a doubled limit above INT32_MAX could not be requested as
  // intended.
  if (rmem_max == 0 || rmem_max * 2 > INT32_MAX) GTEST_SKIP() << "net.core.rmem_max unreadable or too large";
  uint16_t base = free_port_range(1);
  {
    LogCapture log;
    // The sockets live only to the end of this block, which frees the port for the second bind
    // below.
    auto socks = bind_udp_socket_range("127.0.0.1", base, 1, rmem_max * 2);
    auto warn = lines_with(log.text(), {"WARN", "SO_RCVBUF smaller than requested", "net.core.rmem_max",
                                        fmt::format("requested={}", rmem_max * 2),
                                        fmt::format("effective={}", rmem_max)});
    EXPECT_EQ(warn.size(), 1u) << log.text();
  }
  {
    LogCapture log;
    auto socks = bind_udp_socket_range("127.0.0.1", base, 1, 65536);
    EXPECT_TRUE(lines_with(log.text(), {"SO_RCVBUF"}).empty()) << log.text();
  }
}

TEST(BindUdpSocketRangeDeathTest, PortInUseIsFatal) {
  uint16_t base = free_port_range(1);
  // Keeps the port occupied while the death test's child process tries to bind it again.
  auto held = bind_udp_socket_range("127.0.0.1", base, 1, 65536);
  EXPECT_EXIT(bind_udp_socket_range("127.0.0.1", base, 1, 65536), testing::ExitedWithCode(101),
              fmt::format("Failed to bind UDP socket 127.0.0.1:{}: Address already in use", base));
}

// --- receiver loop ----------------------------------------------------------

TEST(ReceiverLoop, DeliversExactSizeDatagramsAndDiscardsOthersWithAWarning) {
  Receiver rx(1, 64, 16);
  rx.args.core_id = 7;
  LogCapture log;
  rx.start();
  UdpSender tx;
  struct Case {
    size_t size;
    bool delivered;
  };
  const Case cases[] = {{64, true}, {63, false}, {65, false}, {1, false}, {64, true}};
  uint8_t fill = 1;
  // The fill value advances for rejected datagrams too, so the two good ones carry 1 and 5. That
  // shows which datagrams came through, not just how many.
  for (const auto& c : cases) tx.send(rx.port, bytes_of(c.size, fill++));
  // One socket delivers in order, so once the fifth datagram has arrived the three bad ones before
  // it have been dealt with and their warnings can be checked.
  auto got = rx.take(2);
  rx.stop();
  ASSERT_EQ(got.size(), 2u);
  // Delivered in order, whole and untruncated, stamped with socket and core.
  EXPECT_EQ(got[0].data, bytes_of(64, 1));
  EXPECT_EQ(got[1].data, bytes_of(64, 5));
  for (auto& m : got) {
    EXPECT_EQ(m.socket_id, 0u);
    EXPECT_EQ(m.core_id, 7u);
  }
  EXPECT_LE(got[0].received_at, got[1].received_at);
  // The space after the size in the pattern keeps size=1 from matching a longer number that starts
  // with 1.
  for (size_t bad : {63, 65, 1})
    EXPECT_EQ(lines_with(log.text(), {"WARN", "unexpected packet size", "socket_id=0", fmt::format("size={} ", bad),
                                      "packet_length=64"})
                  .size(),
              1u)
        << bad << "\n"
        << log.text();
  EXPECT_EQ(rx.packets->size(), 0u);
  // The drop counter is for datagrams refused by a full channel; a wrong size must not raise it.
  EXPECT_EQ((*rx.drops)[0].load(), 0u);
}

TEST(ReceiverLoop, FloodOfWrongSizeDatagramsWritesAFewLinesPerSocketAndCountsEveryOne) {
  // Used to be one warning per datagram. Now five per socket, then at most one
  // a second carrying the number suppressed; the counts stay exact. Socket 1
  // has its own limit, so the flood on socket 0 does not hide its first ones.
  constexpr uint64_t kFlood = 1000;
  Receiver rx(2, 64, 16);
  // Supplied by the test so that it can read the exact counts while the receiver runs. It has one
  // set of counters per socket and must be in args before start().
  rx.args.bad_packets = std::make_shared<BadPacketLog>(2);
  BadPacketLog& bad = *rx.args.bad_packets;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  rx.start();
  UdpSender tx;
  // In steps the receive buffer can hold, so the kernel drops nothing.
  for (uint64_t sent = 0; sent < kFlood; sent += 100) {
    // Each batch waits until the total reaches sent + 100, so at most 100 datagrams are ever
    // outstanding. Without the wait the kernel could drop some and the exact count would never be
    // reached.
    for (int k = 0; k < 100; ++k) tx.send(rx.port, bytes_of(63, 1));
    ASSERT_TRUE(wait_until([&] { return bad.total(0, BadPacket::WrongSize) == sent + 100; }))
        << bad.total(0, BadPacket::WrongSize);
  }
  // Three is below the burst of five, so each of these must get its own line even though socket 0
  // is already being limited.
  for (int k = 0; k < 3; ++k) tx.send(rx.port + 1, bytes_of(65, 1));
  ASSERT_TRUE(wait_until([&] { return bad.total(1, BadPacket::WrongSize) == 3; }));
  rx.stop();
  // Truncated to whole seconds, hence the extra 1 in the upper bound. A run of 0.4 s gives 0 and
  // allows 5 + 0 + 1 = 6 lines.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto lines = lines_with(log.text(), {"WARN", "unexpected packet size", "socket_id=0"});
  EXPECT_GE(lines.size(), 5u);
  EXPECT_LE(lines.size(), 5u + static_cast<uint64_t>(seconds.count()) + 1) << log.text();
  uint64_t reported = 0;
  for (const auto& l : lines) {
    const auto p = l.find("suppressed=");
    // A line stands for its own datagram plus the number it says were suppressed before it, so
    // suppressed=40 counts as 41. The offset 11 is the length of "suppressed=", and stoull stops
    // at the first character that is not a digit.
    reported += p == std::string::npos ? 1 : 1 + std::stoull(l.substr(p + 11));
  }
  // Datagrams suppressed since the last line appear in no line yet, so they are added from the
  // counter. Five plain lines and nothing more would leave 995 unreported, again making 1000.
  EXPECT_EQ(reported + bad.at(0, BadPacket::WrongSize).unreported(), kFlood);
  EXPECT_EQ(lines_with(log.text(), {"WARN", "unexpected packet size", "socket_id=1", "size=65"}).size(), 3u);
  EXPECT_EQ(rx.packets->size(), 0u);
}

TEST(ReceiverLoop, FullChannelCountsEveryRefusedDatagramOnItsSocket) {
  // A channel of two and five datagrams leave three refused. All go to the second socket, so a
  // counter kept under the wrong index would show up.
  Receiver rx(2, 32, 2);
  LogCapture log;
  rx.start();
  UdpSender tx;
  for (uint8_t i = 0; i < 5; ++i) tx.send(rx.port + 1, bytes_of(32, i));
  // Nothing is taken from the channel until all three refusals are counted. Draining earlier would
  // make room and let later datagrams in.
  ASSERT_TRUE(wait_until([&] { return (*rx.drops)[1].load() == 3; })) << (*rx.drops)[1].load();
  EXPECT_EQ((*rx.drops)[0].load(), 0u);
  // The two that fit are the first two; once there is room again datagrams flow.
  auto got = rx.take(2);
  EXPECT_EQ(got[0].data, bytes_of(32, 0));
  EXPECT_EQ(got[1].data, bytes_of(32, 1));
  tx.send(rx.port, bytes_of(32, 9));
  auto later = rx.take(1);
  rx.stop();
  EXPECT_EQ(later[0].data, bytes_of(32, 9));
  // Still 3 after the later delivery: the counter is cumulative, and a successful send neither
  // raises nor resets it.
  EXPECT_EQ((*rx.drops)[1].load(), 3u);
  EXPECT_FALSE(lines_with(log.text(), {"WARN", "channel full, packet dropped", "socket_id=1"}).empty()) << log.text();
}

TEST(ReceiverLoop, ServesOnlyItsSocketRangeAndTagsEachSocket) {
  Receiver rx(3, 16, 16);
  // The end is exclusive, so the thread serves sockets 1 and 2 and the first one stays bound but
  // unread.
  rx.args.first_socket = 1;
  rx.args.end_socket = 3;
  rx.start();
  UdpSender tx;
  tx.send(rx.port + 0, bytes_of(16, 0));
  tx.send(rx.port + 1, bytes_of(16, 1));
  tx.send(rx.port + 2, bytes_of(16, 2));
  auto got = rx.take(2);
  rx.stop();
  // Socket 0 is outside the range: its datagram is still queued in the kernel.
  uint8_t buf[64];
  // MSG_DONTWAIT makes a missing datagram fail at once instead of blocking the test. The result is
  // the datagram's 16 bytes.
  EXPECT_EQ(::recv((*rx.sockets)[0].fd(), buf, sizeof(buf), MSG_DONTWAIT), 16);
  std::map<uint64_t, uint8_t> by_socket;
  // Each datagram's first byte equals its port offset, so the map shows that socket_id is the
  // index in the whole socket vector and not the position within the thread's range.
  for (auto& m : got) by_socket[m.socket_id] = m.data[0];
  EXPECT_EQ(by_socket, (std::map<uint64_t, uint8_t>{{1, 1}, {2, 2}}));
  EXPECT_EQ(rx.packets->size(), 0u);
}

TEST(ReceiverLoop, ReturnedBufferIsTheNextOneFilled) {
  Receiver rx(1, 128, 16, /*pool=*/4);
  rx.start();
  UdpSender tx;
  tx.send(rx.port, bytes_of(128, 1));
  auto first = rx.take(1);
  // Noted before the buffer is given back. Moving a vector keeps its heap storage, so the address
  // still identifies the buffer when it comes round again.
  const uint8_t* buffer = first[0].data.data();
  ASSERT_TRUE(rx.returns[0]->try_send(first[0].data));
  // The receiver has to pick the buffer up before the next datagram is sent, otherwise that
  // datagram could land in another buffer and the address check would fail by timing alone.
  ASSERT_TRUE(wait_until([&] { return rx.returns[0]->size() == 0; }));
  tx.send(rx.port, bytes_of(128, 2));
  auto second = rx.take(1);
  rx.stop();
  EXPECT_EQ(second[0].data.data(), buffer);
  EXPECT_EQ(second[0].data, bytes_of(128, 2));
}

TEST(ReceiverLoop, KeepsReceivingWhenThePoolIsEmptyAndNothingComesBack) {
  // With a pool of 0 and no buffer ever sent back, the receiver has to go on without recycled
  // buffers. The channel holds 256, so none of the 100 datagrams is refused for lack of room.
  Receiver rx(1, 16, 256, /*pool=*/0);
  rx.start();
  UdpSender tx;
  for (int i = 0; i < 100; ++i) tx.send(rx.port, bytes_of(16, static_cast<uint8_t>(i)));
  auto got = rx.take(100);
  rx.stop();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].data[0], static_cast<uint8_t>(i));
}

TEST(ReceiverLoop, ShutdownEndsIdleReceiversAndLogsIt) {
  LogCapture log;
  Receiver idle(2, 16, 4);
  idle.start();
  Receiver empty_range(1, 16, 4);
  empty_range.args.end_socket = 0;  // round robin can leave a thread without sockets
  empty_range.args.thread_index = 3;
  empty_range.start();
  // Both are stopped explicitly because the shutdown lines are checked below, before the
  // destructors would have joined the threads.
  idle.stop();
  empty_range.stop();
  EXPECT_EQ(lines_with(log.text(), {"multi-socket receiver shutting down", "duration=0.000000s"}).size(), 2u)
      << log.text();
  EXPECT_EQ(lines_with(log.text(), {"multi-socket receiver thread started", "thread_id=3", "socket_range=0..0"}).size(),
            1u);
}

// A pipe descriptor stands in for a socket, so recv fails on it with an error that no retry can
// cure. The thread must then end by itself and leave the shared flag alone, since that flag
// belongs to whoever started it.
TEST(ReceiverLoop, ReceiveErrorEndsTheThreadWithoutShutdown) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  std::vector<NetworkSocket> not_sockets;
  not_sockets.emplace_back(p[0]);
  ReceiverThreadArgs a;
  a.name = "rx-broken";
  a.packet_length = 16;
  a.shutdown = shutdown;
  a.packets = std::make_shared<PacketChannel>(4);
  a.sockets = std::make_shared<const std::vector<NetworkSocket>>(std::move(not_sockets));
  a.drops = std::make_shared<SocketDropCounters>(1);
  a.end_socket = 1;
  LogCapture log;
  auto t = spawn_receiver_thread(a);
  ASSERT_TRUE(t.ok());
  t.value().join();  // returns on its own: the flag is never set
  EXPECT_FALSE(shutdown->load());
  EXPECT_EQ(lines_with(log.text(), {"ERROR", "recv error, exiting", "socket_id=0", "error="}).size(), 1u)
      << log.text();
  // The error exit is distinct from an orderly stop, so the usual shutdown line must be absent.
  EXPECT_TRUE(lines_with(log.text(), {"shutting down"}).empty());
}

// core_id is a position in the list of usable cores, not a system core number. If the process may
// use cores 4 and 6, position 1 means core 6, and position 2 is past the end and leaves the thread
// unpinned.
TEST(ReceiverLoop, PinsToTheCoreAtItsPositionOrRunsOnAllUsableCores) {
  const auto& cores = process_usable_cores();
  ASSERT_FALSE(cores.empty());
  const std::set<uint64_t> all(cores.begin(), cores.end());
  struct Case {
    uint64_t position;
    bool pin;
    std::set<uint64_t> expected;
  };
  const Case cases[] = {
      {0, true, {cores[0]}},
      {cores.size() - 1, true, {cores.back()}},
      {cores.size(), true, all},  // beyond the usable cores: unpinned
      {0, false, all},
  };
  for (const auto& c : cases) {
    Receiver rx(1, 16, 4);
    rx.args.core_id = c.position;
    rx.args.pin = c.pin;
    // Started from a thread pinned elsewhere, as the driver pins the main thread.
    std::thread spawner([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cores.back(), &one);
      // A pid of 0 means the calling thread, so only the spawner is restricted and the test's main
      // thread keeps its cores.
      sched_setaffinity(0, sizeof(one), &one);
      rx.start();
    });
    spawner.join();
    std::set<uint64_t> got;
    // Polled because the mask may not be in place yet when start() returns.
    EXPECT_TRUE(wait_until([&] {
      got = affinity_of(rx.thread);
      return got == c.expected;
    })) << "position " << c.position << " pin " << c.pin << " got " << got.size() << " cores";
    rx.stop();
  }
}

// --- start and stop of a run's receivers --------------------------------------

TEST(PlanReceiverThreads, SplitsSocketsAmongThreads) {
  struct Case {
    uint64_t threads, sockets, offset;
    std::vector<ReceiverAssignment> expected;
  };
  // Expected fields are name, thread index, first socket, end socket, core and pin. With fewer
  // threads than sockets, each takes a block of the rounded-up quotient: 5 sockets on 2 threads
  // give blocks of 3, so 0..3 and 3..5. On 4 threads the block is 2 and the last thread is left
  // with the empty range 5..5. With enough threads each socket gets its own, and surplus threads
  // are not created. The core is the offset plus the thread index.
  const Case cases[] = {
      {2, 4, 3, {{"rx-multi-0", 0, 0, 2, 3, true}, {"rx-multi-1", 1, 2, 4, 4, true}}},
      {2, 5, 0, {{"rx-multi-0", 0, 0, 3, 0, true}, {"rx-multi-1", 1, 3, 5, 1, true}}},
      {4, 5, 0,
       {{"rx-multi-0", 0, 0, 2, 0, true},
        {"rx-multi-1", 1, 2, 4, 1, true},
        {"rx-multi-2", 2, 4, 5, 2, true},
        {"rx-multi-3", 3, 5, 5, 3, true}}},
      {6, 4, 2,
       {{"rx-0", 0, 0, 1, 2, true}, {"rx-1", 1, 1, 2, 3, true}, {"rx-2", 2, 2, 3, 4, true}, {"rx-3", 3, 3, 4, 5, true}}},
      {1, 1, 0, {{"rx-0", 0, 0, 1, 0, true}}},
      // No core left for receivers: one unpinned thread over all sockets.
      {0, 3, 5, {{"rx-multi-0", 0, 0, 3, 5, false}}},
      {0, 1, 5, {{"rx-0", 0, 0, 1, 5, false}}},
  };
  for (const auto& c : cases) {
    auto plan = plan_receiver_threads(c.threads, c.sockets, c.offset);
    ASSERT_EQ(plan.size(), c.expected.size()) << c.threads << "/" << c.sockets;
    for (size_t i = 0; i < plan.size(); ++i) {
      const auto &g = plan[i], &e = c.expected[i];
      // Compared as tuples so that one expectation covers all six fields of an assignment.
      EXPECT_EQ(std::tie(g.name, g.thread_index, g.first_socket, g.end_socket, g.core_id, g.pin),
                std::tie(e.name, e.thread_index, e.first_socket, e.end_socket, e.core_id, e.pin))
          << c.threads << "/" << c.sockets << " #" << i;
    }
  }
}

// Holds an ingest on free loopback ports and a start configuration that agrees with it. Tests pass
// both to start_receiver_threads and later hand the same ingest to stop_receiver_threads, which
// reports from its counters.
struct RunReceivers {
  uint16_t port;
  NetworkIngest ingest;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  ReceiverStartConfig cfg;

  RunReceivers(uint64_t sockets, uint64_t threads) : port(free_port_range(sockets)) {
    NetworkIngestConfig nc;
    nc.address = "127.0.0.1";
    nc.start_port = port;
    nc.num_sockets = sockets;
    nc.frame_packets = 8;
    nc.recv_pool_size = 16;
    nc.socket_recv_buf_bytes = 1 << 20;
    ingest = make_network_ingest(nc);
    cfg.receiver_threads = threads;
    cfg.receiver_offset = 0;
    // Must equal the number of sockets the ingest has bound; a mismatch ends the process at start.
    cfg.num_sockets = sockets;
    cfg.buffer_depth = 4;
    cfg.packet_length = 24;
    cfg.recv_pool_size = 16;
  }
};

TEST(ReceiverSet, RoundRobinThreadsDeliverFromEverySocketAndReportNoLoss) {
  RunReceivers run(4, 2);
  EXPECT_EQ(run.ingest.packets->capacity(), 65536u);
  LogCapture log;
  auto threads = start_receiver_threads(run.cfg, run.ingest, run.shutdown);
  ASSERT_TRUE(threads.ok());
  ASSERT_EQ(threads->size(), 2u);
  // Polled, since a thread's name may not be set yet when the start call returns.
  EXPECT_TRUE(wait_until([&] {
    return thread_name((*threads)[0]) == "rx-multi-0" && thread_name((*threads)[1]) == "rx-multi-1";
  }));
  UdpSender tx;
  for (uint8_t s = 0; s < 4; ++s) tx.send(static_cast<uint16_t>(run.port + s), bytes_of(24, s));
  std::map<uint64_t, uint64_t> core_of_socket;
  PacketMessage m;
  ASSERT_TRUE(wait_until([&] {
    while (run.ingest.packets->try_recv(m)) {
      EXPECT_EQ(m.data, bytes_of(24, static_cast<uint8_t>(m.socket_id)));
      core_of_socket[m.socket_id] = m.core_id;
    }
    return core_of_socket.size() == 4;
  }));
  // Four sockets on two threads make blocks of two. With an offset of 0, sockets 0 and 1 carry
  // core 0 and sockets 2 and 3 carry core 1.
  EXPECT_EQ(core_of_socket, (std::map<uint64_t, uint64_t>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
  // The log is read only after this call, which stops the threads and writes the loss report. The
  // final 0 is the number of dropped frames.
  stop_receiver_threads(*threads, *run.shutdown, run.ingest, 0);
  const auto& t = log.text();
  EXPECT_EQ(lines_with(t, {"WARN", "receiver_threads < num_sockets, using round-robin polling"}).size(), 1u) << t;
  EXPECT_EQ(lines_with(t, {"multi-socket receiver spawned", "socket_range_display=2..4", "core_id=1"}).size(), 1u);
  EXPECT_EQ(lines_with(t, {"network receiver infrastructure ready"}).size(), 1u);
  EXPECT_EQ(lines_with(t, {"shutting down receiver threads", "count=2"}).size(), 1u);
  EXPECT_EQ(lines_with(t, {"receiver thread shut down"}).size(), 2u);
  EXPECT_EQ(lines_with(t, {"INFO", "no packets dropped"}).size(), 1u);
  EXPECT_TRUE(lines_with(t, {"frames dropped"}).empty());
}

TEST(ReceiverSet, ZeroReceiverThreadsStillReceiveOnOneUnpinnedThread) {
  RunReceivers run(2, 0);
  LogCapture log;
  auto threads = start_receiver_threads(run.cfg, run.ingest, run.shutdown);
  ASSERT_TRUE(threads.ok());
  ASSERT_EQ(threads->size(), 1u);
  UdpSender tx;
  // Sent to the second socket to show that the single fallback thread covers the whole range and
  // not just its first socket.
  tx.send(run.port + 1, bytes_of(24, 1));
  PacketMessage m;
  ASSERT_TRUE(wait_until([&] { return run.ingest.packets->try_recv(m); }));
  EXPECT_EQ(m.socket_id, 1u);
  stop_receiver_threads(*threads, *run.shutdown, run.ingest, 0);
  EXPECT_EQ(lines_with(log.text(), {"WARN", "starting one unpinned receiver thread"}).size(), 1u) << log.text();
}

TEST(ReceiverSet, ReportsDropsPerSocketInTotalAndDroppedFrames) {
  RunReceivers run(3, 3);
  auto threads = start_receiver_threads(run.cfg, run.ingest, run.shutdown);
  ASSERT_TRUE(threads.ok());
  EXPECT_EQ(threads->size(), 3u);
  (*run.ingest.socket_drops)[0] = 2;
  (*run.ingest.socket_drops)[2] = 5;
  // The counters are raised by hand, which gives exact totals without provoking real losses. This
  // has to happen before the stop call, which reads them.
  for (int k = 0; k < 7; ++k) (void)run.ingest.bad_packets->at(2, BadPacket::DuplicateIndex).note();
  (void)run.ingest.bad_packets->at(0, BadPacket::WrongSize).note();
  // Capture starts after the threads are up, so the checks for absent lines see nothing from
  // start-up that mentions socket 1.
  LogCapture log;
  stop_receiver_threads(*threads, *run.shutdown, run.ingest, 3);
  const auto& t = log.text();
  EXPECT_EQ(lines_with(t, {"WARN", "packets dropped", "socket_id=0", "drops=2"}).size(), 1u) << t;
  EXPECT_EQ(lines_with(t, {"WARN", "packets dropped", "socket_id=2", "drops=5"}).size(), 1u) << t;
  // A socket with zero drops gets no line of its own, though the total, 2 + 5 = 7, is still
  // reported.
  EXPECT_TRUE(lines_with(t, {"socket_id=1"}).empty());
  EXPECT_EQ(lines_with(t, {"WARN", "total packets dropped across all sockets", "total_drops=7"}).size(), 1u);
  EXPECT_EQ(lines_with(t, {"WARN", "frames dropped (no available slots)", "dropped_frames=3"}).size(), 1u);
  EXPECT_TRUE(lines_with(t, {"no packets dropped"}).empty());
  // Exact totals of the rate-limited warnings, per socket and kind.
  EXPECT_EQ(lines_with(t, {"WARN", "bad packets discarded", "socket_id=2", "kind=duplicate_index", "count=7"}).size(),
            1u)
      << t;
  EXPECT_EQ(lines_with(t, {"WARN", "bad packets discarded", "socket_id=0", "kind=wrong_size", "count=1"}).size(), 1u)
      << t;
  // Kinds and sockets with a zero count are left out, so the two raised counters give exactly two
  // lines.
  EXPECT_EQ(lines_with(t, {"bad packets discarded"}).size(), 2u) << t;
}

TEST(ReceiverSetDeathTest, InconsistentSetUpIsFatal) {
  RunReceivers run(2, 2);
  auto cfg = run.cfg;
  cfg.num_sockets = 3;
  EXPECT_EXIT((void)start_receiver_threads(cfg, run.ingest, run.shutdown), testing::ExitedWithCode(101),
              "Network config expected 3 sockets but 2 were allocated");
  (void)run.ingest.buffer_return_receivers->take(1);
  // The death test above ran in a child process, so in this process the first take, just before
  // this line, still succeeded. The receivers can be taken only once; a second take is fatal.
  EXPECT_EXIT((void)run.ingest.buffer_return_receivers->take(1), testing::ExitedWithCode(101),
              "buffer_return_receivers already taken");
}

TEST(NetworkIngest, EmptyIngestHasACapacityOneChannelAndNoSockets) {
  auto in = make_empty_network_ingest();
  EXPECT_EQ(in.packets->capacity(), 1u);
  EXPECT_TRUE(in.sockets->empty());
  EXPECT_TRUE(in.socket_drops->empty());
  // Small frames get the floor of 65536, since four times 1000 is far below it. At 100000 packets
  // the capacity is four times the frame, 400000.
  EXPECT_EQ(packet_channel_capacity(1000), 65536u);
  EXPECT_EQ(packet_channel_capacity(100000), 400000u);
}

TEST(NetworkSocket, KernelDropsCountTheDatagramsAFullReceiveBufferRefused) {
  // Nobody reads: the smallest receive buffer fills after a few datagrams and
  // the kernel drops the rest. Every datagram is either queued or counted as
  // dropped on this socket, and the other socket of the range counts none.
  const uint16_t base = free_port_range(2);
  // A request of 1 byte is raised by the kernel to its own minimum, which still holds a few
  // datagrams.
  auto socks = bind_udp_socket_range("127.0.0.1", base, 2, 1);
  EXPECT_EQ(socks[0].kernel_drops(), 0u);
  UdpSender tx;
  constexpr uint64_t kSent = 2000;
  for (uint64_t i = 0; i < kSent; ++i) tx.send(base, bytes_of(1024, static_cast<uint8_t>(i)));
  uint64_t queued = 0;
  std::vector<uint8_t> buf(2048);
  while (::recv(socks[0].fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++queued;
  // Both bounds matter: with nothing queued or nothing dropped, the sum below would hold without
  // showing that the two outcomes are told apart.
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, kSent);
  // The two outcomes must add up exactly: if 3 datagrams were queued, the socket has to report
  // 1997 drops.
  EXPECT_EQ(socks[0].kernel_drops(), kSent - queued);
  EXPECT_EQ(socks[1].kernel_drops(), 0u);
}
