/*
 * Copies each new name into the deque first and keys the id map on a view of that copy; ids count
 * up from 0.
 */
#include "telemetry/time_buffer/name_table.hpp"

namespace varek_core::telemetry {

NameTable::NameTable() : strings_(std::make_shared<std::deque<std::string>>()), storage_(strings_) {}

uint32_t NameTable::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const std::string_view view = strings_->emplace_back(name);
  const auto id = static_cast<uint32_t>(views_.size());
  views_.push_back(view);
  ids_.emplace(view, id);
  return id;
}

}  // namespace varek_core::telemetry
