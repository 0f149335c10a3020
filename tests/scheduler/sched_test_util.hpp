#pragma once
// Helpers shared by the scheduler tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/log.hpp"

namespace varek_test {

// Installs a DEBUG logger once so tests can look at the log lines.
inline void install_test_logger() {
  static const bool once = [] {
    varek_core::logging::install(varek_core::logging::Filter::single(varek_core::logging::Level::Debug), false);
    return true;
  }();
  (void)once;
}

// Runs `f` and returns what it logged (standard output).
inline std::string capture_log(const std::function<void()>& f) {
  install_test_logger();
  varek_core::logging::flush();
  testing::internal::CaptureStdout();
  f();
  varek_core::logging::flush();
  return testing::internal::GetCapturedStdout();
}

// Waits until `pred` holds. The bound only turns a hang into a failure; it is
// far above any expected duration.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace varek_test
