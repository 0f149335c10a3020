#include "network/udp_socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace varek_core {

static constexpr std::string_view kLogTarget = "varek_core::network";

NetworkSocket& NetworkSocket::operator=(NetworkSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

NetworkSocket::~NetworkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t NetworkSocket::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

uint64_t NetworkSocket::kernel_drops() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return 0;
  const unsigned long inode = static_cast<unsigned long>(st.st_ino);
  // Columns: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref
  // pointer drops. The socket is found by its inode.
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[13];
      for (auto& x : f) fields >> x;
      if (!fields) continue;
      if (std::strtoul(f[9].c_str(), nullptr, 10) == inode) return std::strtoull(f[12].c_str(), nullptr, 10);
    }
  }
  return 0;
}

uint64_t NetworkSocket::discard_queued() const {
  uint64_t n = 0;
  // A zero-length read takes one whole datagram off the queue.
  while (::recv(fd_, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++n;
  return n;
}

namespace {

// Resolves host:port and binds a non-blocking UDP socket to the first address
// that accepts it. Returns the descriptor or the error text.
int bind_one(const std::string& host, uint64_t port, std::string& error) {
  if (port > 65535) {
    error = "port out of range";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    error = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  error = "no address resolved";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      error = std::strerror(errno);
      continue;
    }
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    error = std::strerror(errno);
    ::close(s);
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

std::vector<NetworkSocket> bind_udp_socket_range(const std::string& address, uint64_t start_port,
                                                 uint64_t num_sockets, uint64_t recv_buf_bytes) {
  // "[::1]" names an IPv6 host; the resolver wants it without brackets.
  std::string host = address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The kernel takes an int; a larger request is asked for as INT_MAX.
  const int requested = recv_buf_bytes > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(recv_buf_bytes);

  std::vector<NetworkSocket> sockets;
  sockets.reserve(num_sockets);
  int smallest_granted = INT_MAX;
  for (uint64_t i = 0; i < num_sockets; ++i) {
    const uint64_t port = start_port + i;
    std::string error;
    int fd = bind_one(host, port, error);
    if (fd < 0) fatalf("Failed to bind UDP socket {}: {}", fmt::format("{}:{}", address, port), error);
    NetworkSocket sock(fd);

    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof(requested)) != 0) {
      VLOG_WARN("failed to set SO_RCVBUF", kv("size", recv_buf_bytes), kv("error", std::strerror(errno)));
    } else {
      // Linux reports twice the usable size it granted (the other half is
      // bookkeeping), capped by net.core.rmem_max without any error.
      int granted = 0;
      socklen_t len = sizeof(granted);
      if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0)
        smallest_granted = std::min(smallest_granted, granted / 2);
    }
    sockets.push_back(std::move(sock));
  }
  if (smallest_granted < requested) {
    VLOG_WARN("SO_RCVBUF smaller than requested, raise net.core.rmem_max", kv("requested", requested),
              kv("effective", smallest_granted), kv("setting", "net.core.rmem_max"));
  }
  VLOG_INFO("bound UDP sockets", kv("start_port", start_port),
            kv("end_port", num_sockets ? start_port + num_sockets - 1 : start_port), kv("address", address),
            kv("recv_buf_mb", recv_buf_bytes / 1048576));
  return sockets;
}

}  // namespace varek_core
