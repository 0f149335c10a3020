#include "network/receiver.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/log.hpp"
#include "common/thread_affinity.hpp"
#include "common/thread_role.hpp"

namespace varek_core {

static constexpr std::string_view kLogTarget = "varek_core::network";

namespace {


// Taken while the process starts, before the driver pins its main thread:
// a thread spawned later inherits that one-core mask, so reading the mask
// then would give the wrong list.
const std::vector<uint64_t> g_process_cores = usable_cores();

// Restricts the calling thread to one usable core, or to all of them when the
// position is unusable or pinning is off. Affinity errors are ignored.
void place_thread(const ReceiverThreadArgs& a) {
  const auto& cores = process_usable_cores();
  if (cores.empty()) return;
  if (a.pin && a.core_id < cores.size()) {
    (void)restrict_current_thread(std::span<const uint64_t>(&cores[a.core_id], 1));
  } else {
    (void)restrict_current_thread(cores);
  }
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

const std::vector<uint64_t>& process_usable_cores() { return g_process_cores; }

std::vector<std::vector<PacketBuffer>> build_buffer_pools(const ReceiverThreadArgs& a) {
  const uint64_t n = a.end_socket > a.first_socket ? a.end_socket - a.first_socket : 0;
  std::vector<std::vector<PacketBuffer>> pools(n);
  for (auto& pool : pools) {
    pool.reserve(a.recv_pool_size + kRecvBatch);
    for (uint64_t i = 0; i < a.recv_pool_size; ++i) pool.emplace_back(a.packet_length);
  }
  return pools;
}

void multi_socket_receiver_loop(ReceiverThreadArgs a) {
  using clock = std::chrono::steady_clock;
  place_thread(a);

  const uint64_t first = a.first_socket;
  const uint64_t end = std::max(a.end_socket, a.first_socket);
  const uint64_t n = end - first;
  const size_t len = a.packet_length;

  // Pools first, so the first datagrams do not wait for allocation.
  if (a.pools.size() != n) a.pools = build_buffer_pools(a);
  auto& pools = a.pools;
  if (!a.bad_packets) a.bad_packets = std::make_shared<BadPacketLog>(a.sockets->size());
  BadPacketLog& bad = *a.bad_packets;

  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  for (uint64_t i = 0; i < n && epfd >= 0; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    (void)::epoll_ctl(epfd, EPOLL_CTL_ADD, (*a.sockets)[first + i].fd(), &ev);
  }

  VLOG_INFO("multi-socket receiver thread started", kv("thread_id", a.thread_index),
            kv("socket_range", fmt::format("{}..{}", first, end)), kv("core_id", a.core_id));

  // One line per batch that found the channel full would flood the log
  // exactly when the program is behind; the per-socket totals are reported
  // at shutdown ("packets dropped").
  std::unique_ptr<LogLimiter[]> channel_full = std::make_unique<LogLimiter[]>(n);

  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<PacketBuffer, kRecvBatch> bufs;
  std::array<PacketMessage, kRecvBatch> out;
  std::array<epoll_event, 16> events{};
  PacketBuffer returned;

  uint64_t datagrams = 0;
  clock::time_point first_at{}, last_at{};
  bool failed = false;

  int idle_wait_ms = kIdleWaitMs;
  while (!failed && !a.shutdown->load(std::memory_order_acquire)) {
    bool got_any = false;
    for (uint64_t i = 0; i < n && !failed; ++i) {
      const uint64_t s = first + i;
      auto& pool = pools[i];
      BufferReturnChannel* back = i < a.buffer_returns.size() ? a.buffer_returns[i].get() : nullptr;
      if (back) {
        while (back->try_recv(returned)) pool.push_back(std::move(returned));
      }
      const int fd = (*a.sockets)[s].fd();

      for (unsigned b = 0; b < kRecvBatchesPerSocket; ++b) {
        // Buffers for one batch, from the pool (newest first); a short pool
        // is topped up with fresh buffers, which stay in it afterwards.
        for (unsigned k = 0; k < kRecvBatch; ++k) {
          if (pool.empty()) {
            bufs[k] = PacketBuffer(len);
          } else {
            bufs[k] = std::move(pool.back());
            pool.pop_back();
          }
          iov[k].iov_base = bufs[k].data();
          iov[k].iov_len = len;
          msgs[k].msg_hdr = msghdr{};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
          msgs[k].msg_len = 0;
        }
        // MSG_TRUNC: msg_len is the datagram's real length, so an oversized
        // datagram is seen as such instead of passing as a truncated one.
        int r = ::recvmmsg(fd, msgs.data(), kRecvBatch, MSG_TRUNC, nullptr);
        const int err = errno;
        const unsigned got = r > 0 ? static_cast<unsigned>(r) : 0;
        const auto now = got ? clock::now() : clock::time_point{};

        unsigned ready = 0;
        for (unsigned k = 0; k < got; ++k) {
          if (msgs[k].msg_len != len) {
            VLOG_WARN_LIMITED(bad.at(s, BadPacket::WrongSize), "unexpected packet size", kv("thread_id", a.thread_index),
                              kv("socket_id", s), kv("size", msgs[k].msg_len), kv("packet_length", len));
            pool.push_back(std::move(bufs[k]));
            continue;
          }
          out[ready].data = std::move(bufs[k]);
          out[ready].received_at = now;
          out[ready].socket_id = s;
          out[ready].core_id = a.core_id;
          ++ready;
        }
        // Unused buffers go back in reverse so the pool keeps its order and a
        // buffer just returned by the runtime is the next one filled.
        for (unsigned k = kRecvBatch; k-- > got;) pool.push_back(std::move(bufs[k]));

        if (got) {
          got_any = true;
          if (datagrams == 0) first_at = now;
          last_at = now;
          datagrams += got;
        }
        if (ready && a.deliver) {
          a.deliver(std::span<PacketMessage>(out.data(), ready));
          for (unsigned k = 0; k < ready; ++k)
            if (out[k].data.size() == len) pool.push_back(std::move(out[k].data));
        } else if (ready) {
          size_t sent = a.packets->try_send_bulk(out.data(), ready);
          if (sent < ready) {
            (*a.drops)[s].fetch_add(ready - sent, std::memory_order_relaxed);
            VLOG_WARN_LIMITED(channel_full[i], "channel full, packet dropped", kv("thread_id", a.thread_index),
                              kv("socket_id", s), kv("dropped", ready - sent));
            for (size_t k = sent; k < ready; ++k) pool.push_back(std::move(out[k].data));
          }
        }

        if (r < 0) {
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EINTR) continue;
          VLOG_ERROR("recv error, exiting", kv("thread_id", a.thread_index), kv("socket_id", s),
                     kv("error", std::strerror(err)));
          failed = true;
          break;
        }
        if (got < kRecvBatch) break;  // drained
      }
    }
    if (!got_any && !failed) {
      if (a.idle) a.idle();
      // A datagram ends the wait at once; the timeout only bounds how late the
      // shutdown flag is seen. It doubles while nothing arrives, so an idle
      // receiver wakes some fifty times a second instead of a thousand.
      if (epfd >= 0) {
        (void)::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), idle_wait_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_wait_ms));
      }
      idle_wait_ms = std::min(idle_wait_ms * 2, kLongestIdleWaitMs);
    } else {
      idle_wait_ms = kIdleWaitMs;
    }
  }

  if (epfd >= 0) ::close(epfd);
  if (failed) return;
  VLOG_INFO("multi-socket receiver shutting down", kv("thread_id", a.thread_index),
            kv("duration", seconds_text(datagrams >= 2 ? last_at - first_at : clock::duration::zero())));
}

varek_types::Result<std::thread, std::string> spawn_receiver_thread(ReceiverThreadArgs args) {
  // Built here rather than in the new thread: the spawning thread's heap grows
  // in larger steps, and the thread starts with warm buffers.
  if (args.pools.empty()) args.pools = build_buffer_pools(args);
  try {
    std::thread t([a = std::move(args)]() mutable {
      // Linux thread names are at most 15 characters.
      std::string name = a.name.substr(0, 15);
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      THIS_THREAD.kind = ThreadKind::Receiver;
      multi_socket_receiver_loop(std::move(a));
    });
    return t;
  } catch (const std::system_error& e) {
    return varek_types::Err{std::string(e.what())};
  }
}

}  // namespace varek_core
