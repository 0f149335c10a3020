// Highest loopback packet rate taken without loss: the receiver thread (with
// a thread that drains the packet channel and returns the buffers, as the
// runtime does) against a plain recvmmsg reader, on the same traffic, run
// alternately in the same session.
//
//   bench_network_ingest [--quick]
//
// For every (datagram size, port count) and every rate of a ladder, each
// reader gets `repeats` trials; a rate counts as lossless for a reader when
// most of its trials lost nothing. Printed as a Markdown table.
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/receiver.hpp"
#include "network/receiver_set.hpp"
#include "trafficgen/traffic.hpp"

using namespace varek_core;
using clock_type = std::chrono::steady_clock;

namespace {

uint16_t free_ports(unsigned n) {
  static uint16_t next = static_cast<uint16_t>(30000 + (::getpid() * 13) % 20000);
  for (;;) {
    uint16_t base = next;
    next = static_cast<uint16_t>(next + n);
    if (next > 60000) next = 30000;
    bool ok = true;
    std::vector<int> fds;
    for (unsigned i = 0; i < n && ok; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    if (ok) return base;
  }
}

void pin_self(size_t position) {
  const auto& cores = process_usable_cores();
  if (position >= cores.size()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cores[position], &set);
  ::sched_setaffinity(0, sizeof(set), &set);
}

constexpr uint64_t kRcvBuf = 16u << 20;  // as the program's default; the kernel may clamp it

// A reader under test: started on bound ports, counts datagrams taken.
struct Reader {
  virtual ~Reader() = default;
  virtual uint64_t taken() const = 0;
  virtual void stop() = 0;
};

// The receiver thread plus a drain that plays the runtime's part.
struct OurReceiver : Reader {
  NetworkIngest ingest;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> rx;
  std::thread drain;
  std::atomic<uint64_t> count{0};

  OurReceiver(uint16_t port, unsigned ports, size_t size) {
    NetworkIngestConfig nc{"127.0.0.1", port, ports, 1, 1024, kRcvBuf};
    ingest = make_network_ingest(nc);
    ReceiverStartConfig rc{1, 1, ports, 0, size, 1024, {}, {}};
    rx = std::move(start_receiver_threads(rc, ingest, shutdown)).value();
    drain = std::thread([this] {
      std::vector<PacketMessage> batch(64);
      while (!shutdown->load(std::memory_order_relaxed)) {
        size_t n = ingest.packets->try_recv_bulk(batch.data(), batch.size());
        if (n == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));  // the channel holds 65536
          continue;
        }
        for (size_t k = 0; k < n; ++k) (void)ingest.buffer_return_senders[batch[k].socket_id]->try_send(batch[k].data);
        count.fetch_add(n, std::memory_order_relaxed);
      }
    });
  }
  uint64_t taken() const override { return count.load(); }
  void stop() override {
    shutdown->store(true);
    for (auto& t : rx) t.join();
    drain.join();
  }
};

// A plain reader: epoll over the sockets, each drained with recvmmsg.
struct PlainReader : Reader {
  std::vector<NetworkSocket> socks;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> count{0};
  std::thread t;

  PlainReader(uint16_t port, unsigned ports, size_t size)
      : socks(bind_udp_socket_range("127.0.0.1", port, ports, kRcvBuf)) {
    t = std::thread([this, size] {
      pin_self(1);
      int ep = ::epoll_create1(0);
      for (size_t i = 0; i < socks.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = socks[i].fd();
        ::epoll_ctl(ep, EPOLL_CTL_ADD, socks[i].fd(), &ev);
      }
      constexpr unsigned kBatch = 32;
      std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(size));
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      epoll_event evs[16];
      while (!done.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, evs, 16, 1);
        for (int e = 0; e < n; ++e) {
          for (;;) {
            for (unsigned k = 0; k < kBatch; ++k) {
              iov[k] = {bufs[k].data(), size};
              msgs[k] = {};
              msgs[k].msg_hdr.msg_iov = &iov[k];
              msgs[k].msg_hdr.msg_iovlen = 1;
            }
            int r = ::recvmmsg(evs[e].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (r <= 0) break;
            count.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
            if (static_cast<unsigned>(r) < kBatch) break;
          }
        }
      }
      ::close(ep);
    });
  }
  uint64_t taken() const override { return count.load(); }
  void stop() override {
    done.store(true);
    t.join();
  }
};

struct Trial {
  uint64_t sent = 0, taken = 0;
  double achieved_pps = 0;
  double taken_pps = 0;  // datagrams taken per second, from the first send to the end of the trial
};

template <class R>
Trial run_trial(unsigned ports, size_t size, double rate, uint64_t packets) {
  uint16_t port = free_ports(ports);
  R reader(port, ports, size);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  varek_traffic::TrafficPlan plan;
  plan.start_port = port;
  plan.ports = static_cast<uint16_t>(ports);
  plan.packet_size = size;
  plan.frame_packets = ports * 16;
  plan.frames = std::max<uint64_t>(1, packets / plan.frame_packets);
  plan.rate = rate;
  plan.max_seconds = 0.5;  // a rate the sender cannot reach still ends the trial
  const auto send_start = clock_type::now();
  auto res = varek_traffic::send_traffic(plan);
  // Let the reader catch up: done when everything arrived or nothing moved for 50 ms.
  uint64_t last = reader.taken();
  auto still_since = clock_type::now();
  while (reader.taken() < res.packets && clock_type::now() - still_since < std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint64_t now = reader.taken();
    if (now != last) {
      last = now;
      still_since = clock_type::now();
    }
  }
  reader.stop();
  // Up to the last time the count moved, so the settle wait does not count.
  const double taken_s = std::chrono::duration<double>(still_since - send_start).count();
  return {res.packets, reader.taken(), res.seconds > 0 ? res.packets / res.seconds : 0,
          taken_s > 0 ? reader.taken() / taken_s : 0};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int repeats = quick ? 1 : 3;
  const double seconds = quick ? 0.1 : 0.25;
  pin_self(0);  // the sender; readers go to core position 1
  std::vector<double> ladder = {5e3, 10e3, 20e3, 35e3, 50e3, 75e3, 100e3, 150e3, 200e3, 250e3, 300e3, 400e3, 500e3, 600e3, 800e3, 1e6, 1.25e6, 1.5e6, 2e6};
  std::printf("| datagram | ports | receiver: lossless rate | plain recvmmsg: lossless rate | ratio |\n");
  std::printf("|---|---|---|---|---|\n");
  for (size_t size : {size_t(1024), size_t(8192)}) {
    for (unsigned ports : {1u, 4u}) {
      double best[2] = {0, 0};
      bool failing[2] = {false, false};
      int fails_in_row[2] = {0, 0};
      for (double rate : ladder) {
        if (fails_in_row[0] >= 2 && fails_in_row[1] >= 2) break;
        int ok[2] = {0, 0};
        double achieved[2] = {0, 0};
        for (int r = 0; r < repeats; ++r) {
          // Alternate the two readers so drift in the machine's load hits both.
          for (int which = 0; which < 2; ++which) {
            if (fails_in_row[which] >= 2) continue;
            const auto n = static_cast<uint64_t>(rate * seconds);
            Trial t = which == 0 ? run_trial<OurReceiver>(ports, size, rate, n)
                                 : run_trial<PlainReader>(ports, size, rate, n);
            if (t.taken >= t.sent) ++ok[which];
            achieved[which] = std::max(achieved[which], t.achieved_pps);
          }
        }
        // The sender cannot go faster on this machine: higher rungs repeat this one.
        const bool sender_limited = std::max(achieved[0], achieved[1]) < 0.9 * rate;
        for (int which = 0; which < 2; ++which) {
          if (fails_in_row[which] >= 2) continue;
          if (ok[which] * 2 > repeats) {
            best[which] = std::max(best[which], achieved[which]);
            fails_in_row[which] = 0;
          } else {
            ++fails_in_row[which];
            failing[which] = true;
          }
          if (sender_limited) fails_in_row[which] = 2;
        }
      }
      auto cell = [&](double pps, bool capped) {
        return std::string(capped ? "" : "≥ ") +
               (std::to_string(static_cast<long>(pps / 1000)) + " k/s, " +
                std::to_string(pps * size * 8 / 1e9).substr(0, 5) + " Gbit/s");
      };
      std::printf("| %zu B | %u | %s | %s | %.2f |\n", size, ports, cell(best[0], failing[0]).c_str(),
                  cell(best[1], failing[1]).c_str(), best[1] > 0 ? best[0] / best[1] : 0.0);
      std::fflush(stdout);
    }
  }
  // Saturation: the sender goes flat out; what each reader takes per second.
  std::printf("\n| datagram | ports | receiver: taken at saturation | plain recvmmsg: taken at saturation | ratio |\n");
  std::printf("|---|---|---|---|---|\n");
  const int sat_repeats = quick ? 1 : 5;
  for (size_t size : {size_t(1024), size_t(8192)}) {
    for (unsigned ports : {1u, 4u}) {
      std::vector<double> taken[2];
      const uint64_t n = quick ? 50000 : 200000;
      for (int r = 0; r < sat_repeats; ++r) {
        taken[0].push_back(run_trial<OurReceiver>(ports, size, 0, n).taken_pps);
        taken[1].push_back(run_trial<PlainReader>(ports, size, 0, n).taken_pps);
      }
      double med[2];
      for (int w = 0; w < 2; ++w) {
        std::sort(taken[w].begin(), taken[w].end());
        med[w] = taken[w][taken[w].size() / 2];
      }
      std::printf("| %zu B | %u | %.0f k/s, %.2f Gbit/s | %.0f k/s, %.2f Gbit/s | %.2f |\n", size, ports, med[0] / 1000,
                  med[0] * size * 8 / 1e9, med[1] / 1000, med[1] * size * 8 / 1e9, med[1] > 0 ? med[0] / med[1] : 0.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
