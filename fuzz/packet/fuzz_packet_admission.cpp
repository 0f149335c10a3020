// Fuzzes the datagram path, the part of the program that reads untrusted
// input. The input is a list of records: an op byte, then for most ops one
// 16-byte datagram that goes through the packet channel into admission as a
// resolution thread takes it (payload hook, frame number, slot assignment,
// in-frame index, duplicate and range checks, parking, dropping, re-injection
// of parked frames). Other ops run a slot completion pass, so frames finish,
// slots are reused and parked frames get their turn.
//
// The graph has no node besides "$network": driving a batch only stores the
// packets and counts them, so one thread runs everything deterministically.
// The first byte picks the variant: with or without an index function, slot
// priority, two or three slots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "graph/graph_gen.hpp"
#include "network/packet_header.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/scheduler.hpp"

using namespace varek_core;
using varek_types::Tag;

namespace {

constexpr uint64_t kPacketLength = 16;
constexpr uint64_t kFramePackets = 4;
constexpr uint64_t kBufferDepth = 2;
constexpr uint64_t kMaxFrames = 64;

#define CHECK(cond)                                         \
  do {                                                      \
    if (!(cond)) {                                          \
      fprintf(stderr, "invariant failed: %s\n", #cond);    \
      std::abort();                                         \
    }                                                       \
  } while (0)

uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string graph_json(bool index_function, uint16_t port) {
  std::string g = R"({"nodes": [], "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": )" +
                  std::to_string(port) + R"(, "num_sockets": 2, "packet_length": )" + std::to_string(kPacketLength) +
                  R"(, "frame_packets": )" + std::to_string(kFramePackets) + R"(, "buffer_depth": )" +
                  std::to_string(kBufferDepth) +
                  R"(, "extract_packet_func": "packet_payload", "id_function": "packet_frame_id")";
  // An index function that names no registered function is absent: packets
  // are numbered in arrival order.
  g += R"(, "index_function": {"function": ")" + std::string(index_function ? "packet_index" : "unregistered") +
       R"(", "args": []})";
  return g + "}}";
}

std::shared_ptr<Scheduler> scheduler() {
  static std::shared_ptr<Scheduler> s = [] {
    SchedulerConfig sc;
    sc.kind = 1;
    sc.workers = 1;
    sc.usable_cores = std::vector<uint64_t>{0, 1, 2, 3};
    return create_scheduler(sc);
  }();
  return s;
}

std::shared_ptr<VarekRt> build(bool index_function, bool slot_priority, uint64_t slots) {
  static const uint16_t port = free_udp_port();
  auto spec = graph_gen::from_json_str(graph_json(index_function, port), 1);
  if (!spec.ok()) {
    fprintf(stderr, "graph: %s\n", spec.error().c_str());
    std::abort();
  }
  VarekRtBuilder b;
  b.config.slots = slots;
  b.config.max_frames = kMaxFrames;
  b.config.receiver_threads = 1;
  b.config.slot_priority = slot_priority;
  b.config.recv_pool_size = 4;
  b.socket_recv_buf_bytes = 65536;
  // Both queues are allocated in full up front; at the default sizes that
  // allocation was most of the time of an input.
  b.batch_queue_capacity = 64;
  b.scheduler = scheduler();
  auto sched = b.scheduler;
  b.compiled = std::make_shared<GraphCompiled>(
      compile(std::move(spec.value()), [&](const std::optional<WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); }));
  auto rt = b.build();
  if (!rt.ok()) {
    fprintf(stderr, "build: %s\n", rt.error().display().c_str());
    std::abort();
  }
  return std::move(rt.value());
}

// What must hold after every step, whatever the datagrams said.
void check_invariants(SharedData& sd, bool index_function) {
  NetworkInfra& net = sd.network;
  SlotData& d = sd.slot_data;
  {
    std::lock_guard g(net.pending_lock);
    uint64_t parked = 0;
    for (const auto& [frame, packets] : net.pending_frames) {
      CHECK(!packets.empty());
      CHECK(frame < net.frame_dropped_len);
      CHECK(!net.frame_dropped[frame].load());
      parked += packets.size();
    }
    CHECK(parked == net.parked_packets.load());
    CHECK(parked <= kBufferDepth * d.num_slots);
  }
  for (uint64_t s = 0; s < d.num_slots; ++s) {
    const SlotAtomics& a = d.at(s);
    CHECK(a.slot_pending_tasks.load() <= sd.cache.total_tasks_per_frame);
    if (index_function) CHECK(a.packet_count.load() <= kFramePackets);
    const uint64_t frame = a.slot_frames.load();
    if (frame == ~uint64_t{0} || (d.active_mask.load() >> s & 1) == 0) continue;
    // Every packet stored for the frame in slot s is a packet of that frame,
    // and with an index function packet i sits in instance i.
    for (uint64_t i = 0; i < kFramePackets; ++i) {
      auto v = sd.results.frame->get(s, 0, i);
      if (!v) continue;
      CHECK(v->is(Tag::Bytes));
      auto h = read_packet_header(v->as_bytes());
      CHECK(h.has_value());
      CHECK(h->frame == frame);
      if (index_function) CHECK(h->index == i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool index_function = (data[0] & 1) != 0;
  const bool slot_priority = (data[0] & 2) != 0;
  const uint64_t slots = (data[0] & 4) ? 3 : 2;
  auto rt = build(index_function, slot_priority, slots);
  SharedData& sd = *rt->shared_ptr();
  NetworkState& st = *sd.network.state;
  SlotCheckState check;
  const auto now = std::chrono::steady_clock::now();

  size_t pos = 1;
  while (pos < size) {
    const uint8_t op = data[pos++];
    if ((op & 3) == 0) {
      check_slots(sd, check);
    } else {
      if (size - pos < kPacketLength) break;  // a short datagram never leaves the receiver
      PacketMessage m;
      m.data.assign(data + pos, data + pos + kPacketLength);
      pos += kPacketLength;
      m.received_at = now;
      m.socket_id = op >> 6;  // 2 and 3 are beyond the two sockets
      m.core_id = 0;
      CHECK(st.ingest.packets->try_send(std::move(m)));
      process_received_packets(sd, 0);
    }
    check_invariants(sd, index_function);
  }
  // Let every frame that can finish finish, and parked frames move up.
  for (int k = 0; k < 4; ++k) {
    check_slots(sd, check);
    process_received_packets(sd, 0);
    check_invariants(sd, index_function);
  }
  CHECK(sd.network.frames_received.load() <= sd.telemetry.frames_completed.load() + slots);

  // No task was ever queued, so the gate (kept for late jobs) can go too.
  ExecutorGate* gate = sd.gate;
  rt.reset();
  delete gate;
  return 0;
}
