// The shipped program fed over 127.0.0.1: frames assembled from datagrams in
// the documented header format, the pending-frame buffer and the refusal of
// unusable network configurations.
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <regex>
#include <thread>
#include <fstream>
#include <sstream>

#include "e2e/process.hpp"
#include "network/packet_header.hpp"
#include "udp_fixture.hpp"

using varek_test::UdpSender;
using varek_test::free_port_range;
using varek_test::lines_with;
using varek_test::wait_until;

namespace {

struct Net {
  uint16_t port = 0;
  unsigned sockets = 1;
  unsigned packet_length = 64;
  unsigned frame_packets = 4;
  unsigned buffer_depth = 128;
  std::string id_function = "packet_frame_id";
};

// body[i] reads packet i of the frame; sink waits for all of them.
std::string graph_json(const Net& n) {
  std::ostringstream g;
  g << R"({"nodes": [
    {"name": "body", "factor": )" << n.frame_packets << R"(, "function": "packet_body",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
    {"name": "sink", "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "body", "indexes": "0-)" << n.frame_packets - 1 << R"("}}]}],
   "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": )" << n.port
    << R"(, "num_sockets": )" << n.sockets << R"(, "packet_length": )" << n.packet_length
    << R"(, "frame_packets": )" << n.frame_packets << R"(, "buffer_depth": )" << n.buffer_depth
    << R"(, "extract_packet_func": "packet_payload", "id_function": ")" << n.id_function
    << R"(", "index_function": {"function": "packet_index", "args": []}}})";
  return g.str();
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "varek_net_" + std::to_string(::getpid()) + "_" + name;
}

// Whether 127.0.0.1:port is bound by some UDP socket (read from /proc, so the
// check never takes the port itself).
bool udp_port_bound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char want[32];
  std::snprintf(want, sizeof(want), "0100007F:%04X ", port);
  std::string line;
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos) return true;
  return false;
}

// The shipped program on a graph file, run as a child process.
class Program {
 public:
  Program(const std::string& graph, const std::vector<std::string>& extra)
      : graph_path_(write_graph(graph)), child_(VAREK_CORE_BIN, arguments(graph_path_, extra), options()) {}
  ~Program() { std::remove(graph_path_.c_str()); }
  // Exit status; a program still running after 60 s is killed (status 137).
  int wait_exit() { return child_.wait().status; }
  void signal(int sig) { ::kill(child_.pid(), sig); }
  bool wait_for_output(const std::string& text, int timeout_s) const { return child_.wait_for_output(text, timeout_s); }
  std::string out() const { return strip_colour(child_.out_so_far()); }
  std::string err() const { return strip_colour(child_.err_so_far()); }

 private:
  static std::string write_graph(const std::string& graph) {
    const std::string path = temp_path("graph.json");
    std::ofstream(path) << graph;
    return path;
  }
  static std::vector<std::string> arguments(const std::string& graph_path, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--json", graph_path, "--dylib", VAREK_BRIDGE_LIB, "--workers", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static varek_test::ProcessOptions options() {
    varek_test::ProcessOptions o;
    o.timeout_s = 60;
    return o;
  }
  // The text with colour escapes removed (the logger may colour its fields).
  static std::string strip_colour(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      text += raw[i];
    }
    return text;
  }

  std::string graph_path_;
  varek_test::Child child_;
};

std::vector<uint8_t> packet(const Net& n, uint64_t frame, uint32_t index) {
  std::vector<uint8_t> b(n.packet_length, 0x5A);
  varek_core::write_packet_header(b, {frame, index});
  return b;
}

}  // namespace

TEST(NetworkProgram, FramesAssembledFromPacketsCompleteAndTheRunEnds) {
  Net n;
  n.sockets = 2;
  n.port = free_port_range(2);
  Program p(graph_json(n), {"--slots", "4", "--max-frames", "12"});
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(n.port) && udp_port_bound(n.port + 1); })) << p.out() << p.err();
  UdpSender tx;
  // Packet i of a frame goes to socket i mod 2, frames in order.
  for (uint64_t f = 0; f < 12; ++f)
    for (uint32_t i = 0; i < n.frame_packets; ++i) tx.send(static_cast<uint16_t>(n.port + i % 2), packet(n, f, i));
  ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_EQ(lines_with(out, {"all frames received, receivers will shut down", "frames=12", "packets_per_frame=4"}).size(),
            1u)
      << out;
  EXPECT_EQ(lines_with(out, {"slot completed, max frames reached", "completed=12"}).size(), 1u) << out;
  EXPECT_EQ(lines_with(out, {"INFO", "no packets dropped"}).size(), 1u) << out;
  EXPECT_TRUE(lines_with(out, {"frame dropped"}).empty()) << out;
}

TEST(NetworkProgram, MaxRuntimeEndsARunThatGetsNoPacketsOnTime) {
  // Nothing is sent: only the time limit ends the run, about one second in
  // (not at the next of ten-second polls).
  Net n;
  n.port = free_port_range(1);
  const auto start = std::chrono::steady_clock::now();
  Program p(graph_json(n), {"--max-runtime", "1", "--max-frames", "5"});
  ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5)) << p.out();
  EXPECT_EQ(lines_with(p.out(), {"INFO", "Max runtime reached, exiting"}).size(), 1u) << p.out();
  EXPECT_EQ(lines_with(p.out(), {"INFO", "run summary", "frames=0 "}).size(), 1u) << p.out();
}

TEST(NetworkProgram, FullPendingBufferDropsTheNewestFramesAndTheRunStillFinishes) {
  // One slot and room for one parked frame. Frame 0 holds the slot until its
  // last packet, sent at the very end: frame 1 parks whole, frames 2-5 find
  // the buffer full and are dropped as the newest. Frame 0 then completes and
  // the parked frame 1 must still get the slot although no packet of it is
  // left to arrive.
  Net n;
  n.port = free_port_range(1);
  n.buffer_depth = 4;
  Program p(graph_json(n), {"--slots", "1", "--max-frames", "6"});
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(n.port); })) << p.out() << p.err();
  UdpSender tx;
  for (uint32_t i = 0; i < 3; ++i) tx.send(n.port, packet(n, 0, i));
  for (uint64_t f = 1; f < 6; ++f)
    for (uint32_t i = 0; i < n.frame_packets; ++i) tx.send(n.port, packet(n, f, i));
  tx.send(n.port, packet(n, 0, 3));
  ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
  const std::string out = p.out();
  for (int f = 2; f < 6; ++f)
    EXPECT_EQ(lines_with(out, {"WARN", "frame dropped", fmt::format("frame={} ", f), "reason=pending-frame buffer full"})
                  .size(),
              1u)
        << f << "\n"
        << out;
  EXPECT_TRUE(lines_with(out, {"frame dropped", "frame=0 "}).empty()) << out;
  EXPECT_TRUE(lines_with(out, {"frame dropped", "frame=1 "}).empty()) << out;
  EXPECT_EQ(lines_with(out, {"WARN", "frames dropped (no available slots)", "dropped_frames=4"}).size(), 1u) << out;
  EXPECT_EQ(lines_with(out, {"slot completed, max frames reached"}).size(), 1u) << out;
  // Frames 2-5 lost all their 4 packets each.
  EXPECT_EQ(lines_with(out, {"INFO", "run summary", "dropped_frames=4", "dropped_packets=16"}).size(), 1u) << out;
}

TEST(NetworkProgram, RepeatedAndLatePacketsAreDiscarded) {
  // UDP may deliver a datagram twice or late. A repeated index inside a frame
  // would complete that instance twice and count the frame complete with
  // another index missing; a packet of a frame already finished would open
  // that frame again in a free slot, which then never completes. Either way
  // the run used to hang.
  Net n;
  n.port = free_port_range(1);
  Program p(graph_json(n), {"--slots", "1", "--max-frames", "3"});
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(n.port); })) << p.out() << p.err();
  UdpSender tx;
  for (uint32_t i = 0; i < n.frame_packets; ++i) tx.send(n.port, packet(n, 0, i));
  ASSERT_TRUE(wait_until([&] { return !lines_with(p.out(), {"slot completed frame", "completed=1 "}).empty(); }))
      << p.out() << p.err();
  tx.send(n.port, packet(n, 0, 2));  // late: frame 0 is finished and its slot free
  for (uint32_t i : {0u, 1u, 1u, 2u, 3u}) tx.send(n.port, packet(n, 1, i));  // index 1 twice
  for (uint32_t i = 0; i < n.frame_packets; ++i) tx.send(n.port, packet(n, 2, i));
  ASSERT_EQ(p.wait_exit(), 0) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_EQ(lines_with(out, {"WARN", "packet of a finished frame, discarded", "frame=0"}).size(), 1u) << out;
  EXPECT_EQ(lines_with(out, {"WARN", "duplicate packet index, discarded", "frame=1", "index=1"}).size(), 1u) << out;
  EXPECT_EQ(lines_with(out, {"slot completed, max frames reached", "completed=3"}).size(), 1u) << out;
  EXPECT_TRUE(lines_with(out, {"frame dropped"}).empty()) << out;
}

TEST(NetworkProgram, UnresolvedHookIsRefusedBeforeAnyPacketIsAwaited) {
  Net n;
  n.port = free_port_range(1);
  n.id_function = "no_such_function";
  Program p(graph_json(n), {"--max-frames", "1"});
  EXPECT_EQ(p.wait_exit(), 1) << p.out() << p.err();
  EXPECT_NE(p.err().find("Config error: invalid config: network_config id_function does not name a registered function"),
            std::string::npos)
      << p.err();
  EXPECT_TRUE(lines_with(p.out(), {"bound UDP sockets"}).empty());
}

TEST(NetworkProgram, ZeroRequestedReceiverThreadsAreRefused) {
  Net n;
  n.port = free_port_range(1);
  Program p(graph_json(n), {"--max-frames", "1", "--receiver-threads", "0"});
  EXPECT_EQ(p.wait_exit(), 1) << p.out() << p.err();
  EXPECT_NE(p.err().find("Config error: invalid config: receiver_threads must be >= 1 when the graph has a "
                         "network_config (got 0)"),
            std::string::npos)
      << p.err();
  EXPECT_TRUE(lines_with(p.out(), {"bound UDP sockets"}).empty());
}

// The number after "key=" on the first line of the log holding `line`
// (absent: all ones, which no check below accepts).
uint64_t logged_field(const std::string& log, const std::string& line, const std::string& key) {
  for (const std::string& l : lines_with(log, {line})) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex("\\b" + key + "=(\\d+)"))) return std::stoull(m[1]);
  }
  return ~uint64_t{0};
}

// However a run ends, every datagram sent to it is in a completed frame or
// counted as dropped. With one slot, frame 0 holds it with half its
// datagrams, frame 1 is parked whole (filling the pending-frame buffer) and
// later frames are dropped on arrival; a last burst is sent while the run
// stops, so that some of it may be refused or still queued on the socket. The datagrams of
// the frame in the slot and of the parked frame used to be counted nowhere.
TEST(NetworkProgram, EveryDatagramOfARunCutShortIsCountedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool by_signal;  // else by the time limit
  };
  const Case cases[] = {
      {"stop request", {"--slots", "1", "--max-frames", "100"}, true},
      {"time limit", {"--slots", "1", "--max-frames", "100", "--max-runtime", "2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    n.port = free_port_range(1);
    n.frame_packets = 16;
    n.buffer_depth = 16;
    Program p(graph_json(n), c.args);
    ASSERT_TRUE(wait_until([&] { return udp_port_bound(n.port); })) << p.out() << p.err();
    UdpSender tx;
    uint64_t sent = 0;
    const auto send = [&](uint64_t frame, uint32_t index) {
      tx.send(n.port, packet(n, frame, index));
      ++sent;
    };
    uint32_t next0 = 0;  // frame 0's next index
    send(0, next0++);
    for (uint32_t i = 0; i < n.frame_packets; ++i) send(1, i);
    for (uint32_t i = 0; i < n.frame_packets; ++i) send(2, i);
    ASSERT_TRUE(p.wait_for_output("frame dropped", 30)) << p.out();  // frame 2
    // The run is told to stop; frame 0 gets one more datagram during the stop's
    // bounded wait (which keeps it from timing out before that wait ends),
    // and a burst of later frames follows it.
    if (c.by_signal) {
      p.signal(SIGINT);
      ASSERT_TRUE(p.wait_for_output("stop requested", 30)) << p.out();
    } else {
      // Until the time limit frame 0 gets a datagram every 200 ms, well inside
      // the incomplete-frame timeout.
      while (next0 < n.frame_packets - 1 && lines_with(p.out(), {"Max runtime reached"}).empty()) {
        send(0, next0++);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_FALSE(lines_with(p.out(), {"Max runtime reached"}).empty()) << p.out();
    }
    send(0, next0++);
    for (uint64_t f = 3; f < 40; ++f)
      for (uint32_t i = 0; i < n.frame_packets; ++i) send(f, i);
    const int status = p.wait_exit();
    EXPECT_EQ(status, c.by_signal ? 128 + SIGINT : 0) << p.out() << p.err();
    const std::string out = p.out();
    const uint64_t frames = logged_field(out, "run summary", "frames");
    const uint64_t dropped_frames = logged_field(out, "run summary", "dropped_frames");
    const uint64_t dropped_packets = logged_field(out, "run summary", "dropped_packets");
    const uint64_t missing = logged_field(out, "network summary", "missing_packets");
    ASSERT_LE(dropped_frames, frames) << out;
    const uint64_t in_completed = (frames - dropped_frames) * n.frame_packets - missing;
    EXPECT_EQ(in_completed + dropped_packets, sent) << out;
    // Frame 0 was cut short in its slot, frame 1 with it.
    EXPECT_EQ(logged_field(out, "run summary", "incomplete"), 1u) << out;
    EXPECT_GE(logged_field(out, "network summary", "cut_short_packets"), next0 + n.frame_packets) << out;
  }
}
