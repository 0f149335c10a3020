#pragma once
// Sends frames of UDP datagrams in the packet header format of
// network/packet_header.hpp to a contiguous port range on one address, or on
// several hosts the way a front-end or a switch splits a stream: frame f to
// host f mod H, or every frame to every host.
//
// Packet i of a frame goes to port start_port + (i mod ports), so with
// frame_packets a multiple of ports every port carries the same share.
// Addresses are loopback (127.0.0.0/8) only, unless allow_private also admits
// private ones (10/8, 172.16/12, 192.168/16, as in test namespaces); public
// addresses are never sent to. The
// rate is held by a deadline per batch: the sender sleeps when it is ahead
// and catches up in larger batches when it is behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/packet_header.hpp"

namespace varek_traffic {

struct TrafficPlan {
  std::string address = "127.0.0.1";  // IPv4, loopback only (127.0.0.0/8)
  // Several destination hosts (replace `address`): frame f goes to hosts[f
  // mod size], or to all of them with every_host.
  std::vector<std::string> hosts;
  bool every_host = false;
  bool allow_private = false;  // also private addresses besides loopback
  uint16_t start_port = 5000;
  uint16_t ports = 1;
  size_t packet_size = 1024;  // bytes per datagram, header included
  uint64_t frame_packets = 1;
  uint64_t first_frame = 0;
  uint64_t frames = 1;
  double rate = 0;  // packets per second; 0: as fast as possible
  double max_seconds = 0;  // stop sending after this long; 0: no limit
};

struct TrafficResult {
  uint64_t packets = 0;
  double seconds = 0;
  std::string error;  // empty on success
};

// The hosts a plan sends to, in order.
inline std::vector<std::string> destination_hosts(const TrafficPlan& p) {
  return p.hosts.empty() ? std::vector<std::string>{p.address} : p.hosts;
}

// Empty when `address` may be sent to; otherwise why not.
inline std::string check_address(const std::string& address, bool allow_private) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return "address '" + address + "' must be an IPv4 address";
  const uint32_t ip = ntohl(a.s_addr);
  if ((ip >> 24) == 127) return {};
  const bool is_private = (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
  if (!allow_private) return "address '" + address + "' must be a loopback address (127.0.0.0/8)";
  if (!is_private)
    return "address '" + address + "' must be a loopback (127.0.0.0/8) or private (10/8, 172.16/12, 192.168/16) address";
  return {};
}

// Empty when the plan can be sent; otherwise why not.
inline std::string check_plan(const TrafficPlan& p) {
  for (const std::string& h : destination_hosts(p))
    if (auto err = check_address(h, p.allow_private); !err.empty()) return err;
  if (p.every_host && p.hosts.size() < 2) return "every-host needs at least two hosts";
  if (p.ports == 0) return "ports must be at least 1";
  if (static_cast<uint32_t>(p.start_port) + p.ports - 1 > 65535) return "port range exceeds 65535";
  if (p.packet_size < varek_core::kPacketHeaderBytes) return "packet size must be at least 12 bytes";
  if (p.packet_size > 65507) return "packet size must be at most 65507 bytes";
  if (p.frame_packets == 0) return "frame packets must be at least 1";
  if (p.frame_packets - 1 > UINT32_MAX) return "frame packets must fit the 32-bit index";
  if (p.rate < 0) return "rate must not be negative";
  return {};
}

// Sends the plan; `stop` (optional) ends it early.
inline TrafficResult send_traffic(const TrafficPlan& p, const std::atomic<bool>* stop = nullptr) {
  using clock = std::chrono::steady_clock;
  TrafficResult res;
  res.error = check_plan(p);
  if (!res.error.empty()) return res;

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    res.error = std::strerror(errno);
    return res;
  }
  int sndbuf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

  // dest[h * ports + i]: host h, port start_port + i.
  const std::vector<std::string> hosts = destination_hosts(p);
  const size_t nh = hosts.size();
  std::vector<sockaddr_in> dest(nh * p.ports);
  for (size_t h = 0; h < nh; ++h) {
    for (uint16_t i = 0; i < p.ports; ++i) {
      sockaddr_in& d = dest[h * p.ports + i];
      d.sin_family = AF_INET;
      d.sin_port = htons(static_cast<uint16_t>(p.start_port + i));
      ::inet_pton(AF_INET, hosts[h].c_str(), &d.sin_addr);
    }
  }
  const size_t copies = p.every_host ? nh : 1;  // datagrams per packet

  constexpr size_t kMaxBatch = 64;
  std::vector<std::vector<uint8_t>> bufs(kMaxBatch, std::vector<uint8_t>(p.packet_size));
  for (auto& b : bufs)
    for (size_t i = varek_core::kPacketHeaderBytes; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  std::vector<iovec> iov(kMaxBatch);
  std::vector<mmsghdr> msgs(kMaxBatch * copies);

  const uint64_t total = p.frames * p.frame_packets;
  // At low rates small batches keep the spacing even; at high rates larger
  // batches keep the system-call count down.
  const size_t batch = p.rate <= 0 ? kMaxBatch : std::clamp<size_t>(static_cast<size_t>(p.rate / 20000), 1, kMaxBatch);
  const auto start = clock::now();
  uint64_t next = 0;  // packet sequence number over the whole plan
  const auto deadline = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(p.max_seconds));
  while (next < total && !(stop && stop->load(std::memory_order_relaxed))) {
    if (p.max_seconds > 0 && clock::now() >= deadline) break;
    size_t want = batch;
    if (p.rate > 0) {
      auto due = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(next / p.rate));
      auto now = clock::now();
      if (now < due) {
        std::this_thread::sleep_until(due);
      } else {
        // Behind schedule (a late wake-up): send what is due in larger batches.
        const double owed = std::chrono::duration<double>(now - start).count() * p.rate - static_cast<double>(next);
        want = std::clamp<size_t>(static_cast<size_t>(owed), batch, kMaxBatch);
      }
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, total - next));
    for (size_t k = 0; k < n; ++k) {
      uint64_t seq = next + k;
      uint64_t frame = p.first_frame + seq / p.frame_packets;
      uint32_t index = static_cast<uint32_t>(seq % p.frame_packets);
      varek_core::write_packet_header(bufs[k], {frame, index});
      iov[k] = {bufs[k].data(), bufs[k].size()};
      for (size_t c = 0; c < copies; ++c) {
        const size_t host = p.every_host ? c : static_cast<size_t>(frame % nh);
        mmsghdr& m = msgs[k * copies + c];
        m = {};
        m.msg_hdr.msg_name = &dest[host * p.ports + index % p.ports];
        m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        m.msg_hdr.msg_iov = &iov[k];
        m.msg_hdr.msg_iovlen = 1;
      }
    }
    size_t done = 0;
    const size_t datagrams = n * copies;
    while (done < datagrams) {
      int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(datagrams - done), 0);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
        res.error = std::strerror(errno);
        ::close(fd);
        res.packets = next + done / copies;
        res.seconds = std::chrono::duration<double>(clock::now() - start).count();
        return res;
      }
      done += static_cast<size_t>(r);
    }
    next += n;
  }
  res.packets = next;
  res.seconds = std::chrono::duration<double>(clock::now() - start).count();
  ::close(fd);
  return res;
}

}  // namespace varek_traffic
