#pragma once
// Helpers for tests that send real datagrams over 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace varek_test {

// First port of `n` consecutive UDP ports on 127.0.0.1 that are free now.
inline uint16_t free_port_range(unsigned n) {
  static uint16_t next = static_cast<uint16_t>(20000 + (::getpid() * 37) % 30000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    uint16_t base = next;
    next = static_cast<uint16_t>(next + n + 1);
    if (next > 60000) next = 20000;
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
  ADD_FAILURE() << "no free UDP port range";
  return 0;
}

// Sends datagrams to 127.0.0.1.
class UdpSender {
 public:
  UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSender() { ::close(fd_); }
  void send(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

// Waits until `done` holds; gives up after a generous bound so a broken
// receiver fails the test instead of hanging it (not a timing assertion).
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Installs the logger at DEBUG once per test program.
inline void install_debug_logger() {
  static bool once = varek_core::logging::install(varek_core::logging::Filter::single(varek_core::logging::Level::Debug),
                                                  false);
  (void)once;
}

// Captures what the logger writes to standard output during its lifetime.
class LogCapture {
 public:
  LogCapture() {
    install_debug_logger();
    varek_core::logging::flush();
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) text();
  }
  const std::string& text() {
    if (!taken_) {
      varek_core::logging::flush();
      text_ = testing::internal::GetCapturedStdout();
      taken_ = true;
    }
    return text_;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

// Lines of `log` that contain every one of `parts`.
inline std::vector<std::string> lines_with(const std::string& log, std::initializer_list<std::string> parts) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(pos, nl - pos);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

}  // namespace varek_test
