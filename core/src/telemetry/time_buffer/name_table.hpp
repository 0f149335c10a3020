#pragma once
// Task names interned to small ids, so a frame in progress stores 4 bytes per
// entry instead of a name, and equal names group without string compares.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varek_core::telemetry {

class NameTable {
 public:
  // The characters of every interned name. Shared with finished frames, which
  // hold views into it; it only grows, and a std::deque never moves its
  // elements, so those views stay valid while more names are added.
  using Storage = std::shared_ptr<const std::deque<std::string>>;

  NameTable();

  // The id of `name`, adding it on first use. Compares text: callers may pass
  // short-lived strings.
  uint32_t intern(std::string_view name);
  std::string_view name(uint32_t id) const { return views_[id]; }
  size_t size() const { return views_.size(); }
  const Storage& storage() const { return storage_; }

 private:
  std::shared_ptr<std::deque<std::string>> strings_;
  Storage storage_;  // the same deque, read-only
  std::vector<std::string_view> views_;
  std::unordered_map<std::string_view, uint32_t> ids_;
};

}  // namespace varek_core::telemetry
