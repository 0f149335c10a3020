#pragma once
// A runtime assembled from a network graph, driven by the test: admission,
// batch driving and check_slots one call at a time, or a whole run_impl.
// Datagrams carry data distinct for every (frame, index).

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "graph/graph_gen.hpp"
#include "network/packet_header.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/scheduler.hpp"
#include "udp_fixture.hpp"

namespace net_fixture {

using namespace varek_core;
using varek_test::free_port_range;
using varek_types::CmTypes;
using varek_types::Tag;

constexpr uint64_t kPacketLength = 16;

struct NetSetup {
  uint64_t frame_packets = 4;
  uint64_t buffer_depth = 2;
  uint64_t num_sockets = 2;
  bool index_function = true;
  std::string id_function = "packet_frame_id";
  std::string index_name = "packet_index";
  std::string nodes = "[]";  // no node: driving a batch only stores and counts the packets
  uint64_t slots = 1;
  uint64_t max_frames = 16;
  bool slot_priority = false;
  uint8_t scheduler_kind = 1;
  uint64_t max_runtime_s = 60;  // an end-to-end run that loses its packets still ends
  FrameShard shard;             // this instance's share of the frame numbers
};

inline std::string graph_json(const NetSetup& n, uint16_t port) {
  std::string g = R"({"nodes": )" + n.nodes + R"(, "network_config": {"socket_type": "udp", "address": "127.0.0.1",)" +
                  R"( "start_port": )" + std::to_string(port) + R"(, "num_sockets": )" + std::to_string(n.num_sockets) +
                  R"(, "packet_length": )" + std::to_string(kPacketLength) + R"(, "frame_packets": )" +
                  std::to_string(n.frame_packets) + R"(, "buffer_depth": )" + std::to_string(n.buffer_depth) +
                  R"(, "extract_packet_func": "packet_payload", "id_function": ")" + n.id_function + "\"";
  // An index function naming no registered function is absent: arrival order.
  g += R"(, "index_function": {"function": ")" + (n.index_function ? n.index_name : "unregistered") +
       R"(", "args": []})";
  return g + "}}";
}

// A runtime assembled from a network graph; nothing runs until the test
// calls admission, batch driving or check_slots itself.
struct NetEngine {
  uint16_t port = 0;
  std::shared_ptr<VarekRt> rt;
  SharedData* sd = nullptr;
  SlotCheckState check;

  explicit NetEngine(const NetSetup& n) {
    port = free_port_range(static_cast<unsigned>(n.num_sockets));
    auto spec = graph_gen::from_json_str(graph_json(n, port), 1);
    if (!spec.ok()) {
      ADD_FAILURE() << spec.error();
      return;
    }
    SchedulerConfig sc;
    sc.kind = n.scheduler_kind;
    sc.workers = 1;
    sc.receiver_threads = 1;
    sc.usable_cores = std::vector<uint64_t>{0, 1, 2, 3};
    auto sched = create_scheduler(sc);
    VarekRtBuilder b;
    b.config.slots = n.slots;
    b.config.max_frames = n.max_frames;
    b.config.receiver_threads = 1;
    b.config.slot_priority = n.slot_priority;
    b.config.shard = n.shard;
    b.config.recv_pool_size = 8;
    b.config.max_runtime = n.max_runtime_s;
    b.config.poll_interval = std::chrono::milliseconds(5);
    b.socket_recv_buf_bytes = 1 << 20;
    b.scheduler = sched;
    b.compiled = std::make_shared<GraphCompiled>(compile(
        std::move(spec.value()), [&](const std::optional<WorkerRangeSpec>& ws) { return sched->get_affinity_group(ws); }));
    sched.reset();
    auto built = b.build();
    if (!built.ok()) {
      ADD_FAILURE() << built.error().display();
      return;
    }
    rt = std::move(built.value());
    sd = rt->shared_ptr().get();
  }

  NetworkState& net() { return *sd->network.state; }
  SlotAtomics& slot(uint64_t s) { return sd->slot_data.at(s); }

  // Admits one packet of `frame` directly (as after the ID function).
  std::vector<BatchItem> admit(uint64_t frame, const std::vector<uint8_t>& bytes, uint64_t socket = 0) {
    std::vector<BatchItem> batch;
    admit_packet(*sd, frame, CmTypes::Bytes(bytes), PacketOrigin{0, socket, std::chrono::steady_clock::now()}, 0,
                 batch);
    return batch;
  }
  // Through the packet channel, the payload hook and the ID function, as a
  // resolution thread takes received datagrams; batches are driven.
  void receive(const std::vector<uint8_t>& bytes, uint64_t socket = 0) {
    PacketMessage m;
    m.data = bytes;
    m.socket_id = socket;
    m.received_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(net().ingest.packets->try_send(std::move(m)));
    process_received_packets(*sd, 0);
  }
  void drive(std::vector<BatchItem>& batch) {
    if (!batch.empty()) sd->exec.strategy->drive_batch(*sd, batch, 0);
    batch.clear();
  }
  void check_slots_pass() { check_slots(*sd, check); }

  // The packet stored for instance i of "$network" in slot s, if any.
  std::optional<CmTypes> stored(uint64_t s, uint64_t i) { return sd->results.frame->get(s, 0, i); }
  std::vector<uint64_t> parked_frames() {
    std::lock_guard g(sd->network.pending_lock);
    std::vector<uint64_t> out;
    for (const auto& [f, p] : sd->network.pending_frames) out.insert(out.end(), p.size(), f);
    return out;
  }
  // Packets parked for slot s (waiting for it to become active).
  size_t parked_count(uint64_t s) {
    return sd->slot_data.table.with_parked(s, [](const std::vector<ParkedPacket>& p) { return p.size(); });
  }
};

// A datagram whose data bytes are distinct for every (frame, index): a packet
// that reaches the wrong instance or frame cannot pass for the right one.
inline std::vector<uint8_t> datagram(uint64_t frame, uint32_t index) {
  std::vector<uint8_t> b(kPacketLength);
  write_packet_header(b, {frame, index});
  for (size_t k = kPacketHeaderBytes; k < b.size(); ++k) b[k] = static_cast<uint8_t>(frame * 31 + index * 7 + k);
  return b;
}
inline std::vector<uint8_t> data_of(uint64_t frame, uint32_t index) {
  auto b = datagram(frame, index);
  return {b.begin() + kPacketHeaderBytes, b.end()};
}

// Frame and header index of a stored packet.
inline std::optional<PacketHeader> header_of(const std::optional<CmTypes>& v) {
  if (!v || !v->is(Tag::Bytes)) return std::nullopt;
  return read_packet_header(v->as_bytes());
}


}  // namespace net_fixture
