/*
 * Plans, starts and stops the threads that read a run's UDP sockets. An ingest is built first and
 * holds the channels, sockets and counters; the start step turns the plan into threads, giving
 * each one references to those shared parts and the return channels of its own sockets. The stop
 * step raises the shared flag, joins, and only then adds up the losses. Because a return channel
 * can be taken once, an ingest with sockets supports a single start.
 */
#include "network/receiver_set.hpp"

#include <cstdlib>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "network/receiver.hpp"

namespace varek_core {

static constexpr std::string_view kLogTarget = "varek_core::network";

std::vector<ReceiverAssignment> plan_receiver_threads(uint64_t receiver_threads, uint64_t num_sockets,
                                                      uint64_t receiver_offset) {
  std::vector<ReceiverAssignment> plan;
  bool pin = true;
  // Zero becomes one unpinned thread before the mode is chosen, so a single socket still gets the
  // name "rx-0", while several sockets share "rx-multi-0".
  if (receiver_threads == 0) {
    pin = false;
    receiver_threads = 1;
  }
  if (receiver_threads < num_sockets) {
    // Rounded up so that the chunks cover every socket: 5 sockets on 4 threads give (5 + 3) / 4 =
    // 2.
    const uint64_t chunk = (num_sockets + receiver_threads - 1) / receiver_threads;
    for (uint64_t t = 0; t < receiver_threads; ++t) {
      // Both bounds are clamped because the rounding can overshoot: with 5 sockets, 4 threads and
      // chunk 2 the ranges are 0..2, 2..4, 4..5 and 5..5. The empty range still gets a thread.
      uint64_t first = std::min(t * chunk, num_sockets);
      uint64_t end = std::min((t + 1) * chunk, num_sockets);
      plan.push_back({fmt::format("rx-multi-{}", t), t, first, end, receiver_offset + t, pin});
    }
  } else {
    for (uint64_t s = 0; s < num_sockets; ++s)
      plan.push_back({fmt::format("rx-{}", s), s, s, s + 1, receiver_offset + s, pin});
  }
  return plan;
}

BufferReturnReceivers::BufferReturnReceivers(std::vector<std::shared_ptr<BufferReturnChannel>> channels) {
  slots_.reserve(channels.size());
  for (auto& c : channels) {
    // A Slot holds a mutex and so cannot be moved; keeping it on the heap lets the vector store
    // it.
    auto slot = std::make_unique<Slot>();
    slot->channel = std::move(c);
    slots_.push_back(std::move(slot));
  }
}

std::shared_ptr<BufferReturnChannel> BufferReturnReceivers::take(size_t socket) {
  if (socket >= slots_.size()) fatal("buffer_return_receivers already taken");
  // Makes the check and the removal one step, so two callers cannot both get the channel of one
  // socket.
  std::lock_guard<std::mutex> g(slots_[socket]->lock);
  auto& c = slots_[socket]->channel;
  if (!c) fatal("buffer_return_receivers already taken");
  auto out = std::move(*c);
  // Moving the pointer out leaves the optional engaged with a null pointer; only the reset makes a
  // second take fail the check above.
  c.reset();
  return out;
}

NetworkIngest make_network_ingest(const NetworkIngestConfig& cfg) {
  NetworkIngest in;
  in.packets = std::make_shared<PacketChannel>(packet_channel_capacity(cfg.frame_packets));
  in.sockets = std::make_shared<const std::vector<NetworkSocket>>(
      bind_udp_socket_range(cfg.address, cfg.start_port, cfg.num_sockets, cfg.socket_recv_buf_bytes));
  in.socket_drops = std::make_shared<SocketDropCounters>(cfg.num_sockets);
  in.buffer_return_senders.reserve(cfg.num_sockets);
  for (uint64_t s = 0; s < cfg.num_sockets; ++s)
    in.buffer_return_senders.push_back(std::make_shared<BufferReturnChannel>(cfg.recv_pool_size));
  // The vector is passed by value, so the senders keep their pointers and both sides refer to the
  // same channel for each socket.
  in.buffer_return_receivers = std::make_shared<BufferReturnReceivers>(in.buffer_return_senders);
  in.bad_packets = std::make_shared<BadPacketLog>(cfg.num_sockets);
  return in;
}

// The shared parts are created even without sockets because stop_receiver_threads dereferences the
// counters and the socket list; at size zero its loops simply do nothing.
NetworkIngest make_empty_network_ingest() {
  NetworkIngest in;
  in.packets = std::make_shared<PacketChannel>(1);
  in.sockets = std::make_shared<const std::vector<NetworkSocket>>();
  in.socket_drops = std::make_shared<SocketDropCounters>(0);
  in.buffer_return_receivers =
      std::make_shared<BufferReturnReceivers>(std::vector<std::shared_ptr<BufferReturnChannel>>{});
  in.bad_packets = std::make_shared<BadPacketLog>(0);
  return in;
}

varek_types::Result<std::vector<std::thread>, std::string> start_receiver_threads(
    const ReceiverStartConfig& cfg, NetworkIngest& ingest, std::shared_ptr<const std::atomic<bool>> shutdown) {
  VLOG_INFO("initializing network receiver infrastructure", kv("num_sockets", cfg.num_sockets),
            kv("buffer_depth", cfg.buffer_depth));
  // The plan and the takes below index by cfg.num_sockets, so the count must match the bound
  // sockets before any thread starts.
  if (ingest.sockets->size() != cfg.num_sockets)
    fatalf("Network config expected {} sockets but {} were allocated", cfg.num_sockets, ingest.sockets->size());

  const char* dylib_env = std::getenv("DYLIB_PATH");
  std::string dylib = dylib_env ? dylib_env : "./libvarek_plugin.so";
  VLOG_INFO("spawning receiver threads", kv("receiver_threads", cfg.receiver_threads),
            kv("receiver_offset", cfg.receiver_offset), kv("dylib", dylib));

  if (cfg.receiver_threads == 0) {
    VLOG_WARN("no core left for receiver threads, starting one unpinned receiver thread",
              kv("num_sockets", cfg.num_sockets));
  } else if (cfg.receiver_threads < cfg.num_sockets) {
    VLOG_WARN("receiver_threads < num_sockets, using round-robin polling", kv("receiver_threads", cfg.receiver_threads),
              kv("num_sockets", cfg.num_sockets));
  } else {
    VLOG_DEBUG("using 1:1 thread-to-socket mapping");
  }
  // Mirrors the choice made in plan_receiver_threads, with zero counted as one thread; it only
  // selects the log text.
  const bool one_to_one = std::max<uint64_t>(cfg.receiver_threads, 1) >= cfg.num_sockets;

  std::vector<std::thread> threads;
  for (const auto& p : plan_receiver_threads(cfg.receiver_threads, cfg.num_sockets, cfg.receiver_offset)) {
    ReceiverThreadArgs a;
    a.name = p.name;
    a.packet_length = cfg.packet_length;
    a.recv_pool_size = cfg.recv_pool_size;
    a.shutdown = shutdown;
    a.packets = ingest.packets;
    a.sockets = ingest.sockets;
    a.drops = ingest.socket_drops;
    a.bad_packets = ingest.bad_packets;
    a.thread_index = p.thread_index;
    a.first_socket = p.first_socket;
    a.end_socket = p.end_socket;
    a.core_id = p.core_id;
    a.pin = p.pin;
    a.deliver = cfg.deliver;
    a.idle = cfg.idle;
    // Pushed in socket order, so entry k belongs to socket first_socket + k.
    for (uint64_t s = p.first_socket; s < p.end_socket; ++s)
      a.buffer_returns.push_back(ingest.buffer_return_receivers->take(s));
    auto t = spawn_receiver_thread(std::move(a));
    if (!t) {
      // Destroying a joinable std::thread terminates the process, so the handles are detached
      // before the vector goes away. The flag is const here; raising it is left to the caller.
      for (auto& h : threads) h.detach();
      return varek_types::Err{std::move(t).error()};
    }
    threads.push_back(std::move(t).value());
    if (one_to_one) {
      VLOG_DEBUG("receiver thread spawned", kv("socket_id", p.first_socket), kv("core_id", p.core_id));
    } else {
      VLOG_DEBUG("multi-socket receiver spawned", kv("thread_id", p.thread_index),
                 kv("socket_range_display", fmt::format("{}..{}", p.first_socket, p.end_socket)),
                 kv("core_id", p.core_id));
    }
  }
  VLOG_INFO("network receiver infrastructure ready");
  return threads;
}

uint64_t stop_receiver_threads(std::vector<std::thread>& threads, std::atomic<bool>& shutdown, const NetworkIngest& ingest,
                           uint64_t dropped_frames) {
  VLOG_INFO("shutting down receiver threads", kv("count", threads.size()));
  // Must come before the first join, and must be the same flag that was given to
  // start_receiver_threads.
  shutdown.store(true, std::memory_order_release);
  for (size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
    VLOG_DEBUG("receiver thread shut down", kv("idx", i));
  }
  uint64_t total = 0;
  const auto& drops = *ingest.socket_drops;
  for (size_t s = 0; s < drops.size(); ++s) {
    // Relaxed is enough: the joins above already order the receivers' writes before this read.
    uint64_t d = drops[s].load(std::memory_order_relaxed);
    if (d) VLOG_WARN("packets dropped", kv("socket_id", s), kv("drops", d));
    total += d;
  }
  // Datagrams that never reached a receiver: the socket's buffer was full.
  const auto& sockets = *ingest.sockets;
  for (size_t s = 0; s < sockets.size(); ++s) {
    // Needs the socket still open, since its row is looked up through the descriptor. An
    // unreadable count is 0, so the total can be too low but not too high from this.
    const uint64_t d = sockets[s].kernel_drops();
    if (d) VLOG_WARN("datagrams dropped by the kernel, receive buffer full", kv("socket_id", s), kv("drops", d));
    total += d;
  }
  if (total == 0) {
    VLOG_INFO("no packets dropped");
  } else {
    VLOG_WARN("total packets dropped across all sockets", kv("total_drops", total));
  }
  if (ingest.bad_packets) ingest.bad_packets->report();
  if (dropped_frames) VLOG_WARN("frames dropped (no available slots)", kv("dropped_frames", dropped_frames));
  uint64_t unread = 0;
  // Runs after the joins, so no joined receiver competes for the queue. These datagrams are
  // returned separately and are not part of the drop total.
  for (const NetworkSocket& s : sockets) unread += s.discard_queued();
  if (unread) VLOG_INFO("datagrams left unread at the stop, discarded", kv("datagrams", unread));
  return unread;
}

}  // namespace varek_core
