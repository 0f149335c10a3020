// The peer of the network benchmark: a plain recvmmsg reader that receives
// and counts datagrams, nothing else. Binds the same port range with the same
// receive-buffer request as the program, blocks in epoll_wait while nothing
// is readable, and ends after `--packets` datagrams or `--idle-ms` without
// one (after the first). Prints one line:
//   received=N kernel_drops=D cpu_s=C
// where C is the process's user + system CPU time.
//
//   plain_reader --port 47000 --ports 2 --packet-size 1024 --packets 80000
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <vector>

#include "network/udp_socket.hpp"

int main(int argc, char** argv) {
  uint64_t port = 47000, ports = 2, packet_size = 1024, packets = 0, idle_ms = 1000;
  uint64_t recv_buf = 16u << 20;
  CLI::App app{"Receives and counts datagrams (the plain reader of the network benchmark)"};
  app.add_option("--port", port)->required();
  app.add_option("--ports", ports);
  app.add_option("--packet-size", packet_size);
  app.add_option("--packets", packets, "Stop after this many (0: only the idle limit)");
  app.add_option("--idle-ms", idle_ms, "Stop after this long without a datagram, once one came");
  app.add_option("--recv-buf", recv_buf);
  CLI11_PARSE(app, argc, argv);

  auto sockets = varek_core::bind_udp_socket_range("127.0.0.1", port, ports, recv_buf);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < sockets.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, sockets[i].fd(), &ev);
  }
  constexpr unsigned kBatch = 32;
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(packet_size));
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned k = 0; k < kBatch; ++k) {
    iov[k] = {bufs[k].data(), packet_size};
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  std::array<epoll_event, 16> events{};
  uint64_t received = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  while (packets == 0 || received < packets) {
    const int timeout = received == 0 ? 60000 : static_cast<int>(idle_ms);
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n <= 0) break;
    for (int e = 0; e < n; ++e) {
      const int fd = sockets[events[e].data.u64].fd();
      for (;;) {
        const int r = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (r <= 0) break;
        received += static_cast<uint64_t>(r);
        if (static_cast<unsigned>(r) < kBatch) break;
      }
    }
  }
  uint64_t kernel_drops = 0;
  for (const auto& s : sockets) kernel_drops += s.kernel_drops();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  std::printf("received=%llu kernel_drops=%llu cpu_s=%.6f\n", static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(kernel_drops), cpu);
  return 0;
}
