#pragma once
// UDP sockets bound to a contiguous port range.

#include <cstdint>
#include <string>
#include <vector>

namespace varek_core {

// One bound UDP socket (non-blocking). Owns its descriptor and closes it on
// destruction; socket i of a range is bound to start_port + i.
class NetworkSocket {
 public:
  explicit NetworkSocket(int fd) : fd_(fd) {}
  NetworkSocket(NetworkSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  NetworkSocket& operator=(NetworkSocket&& o) noexcept;
  NetworkSocket(const NetworkSocket&) = delete;
  NetworkSocket& operator=(const NetworkSocket&) = delete;
  ~NetworkSocket();

  int fd() const { return fd_; }
  // Port the socket is bound to (0 if it cannot be read).
  uint16_t local_port() const;
  // Datagrams the kernel dropped on this socket so far because its receive
  // buffer was full (0 if it cannot be read). Reads /proc: not for hot paths.
  uint64_t kernel_drops() const;
  // Reads and throws away the datagrams queued on the socket; returns how
  // many there were. For the stop, so that none goes uncounted.
  uint64_t discard_queued() const;

 private:
  int fd_;
};

// Binds num_sockets UDP sockets to "{address}:{start_port + i}", makes them
// non-blocking and asks for recv_buf_bytes of kernel receive buffer. A port
// that cannot be bound is fatal ("Failed to bind UDP socket {}: {}"). When
// the kernel grants a smaller buffer (net.core.rmem_max) a warning names both
// sizes and the setting to raise.
std::vector<NetworkSocket> bind_udp_socket_range(const std::string& address, uint64_t start_port,
                                                 uint64_t num_sockets, uint64_t recv_buf_bytes);

}  // namespace varek_core
