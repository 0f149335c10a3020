#include "runtime/dependency_counter.hpp"

#include "common/fatal.hpp"

namespace varek_core {

MultiThreadedCounter::MultiThreadedCounter(uint64_t, const std::vector<uint64_t>&, const std::vector<Node>&) {
  fatal("MultiThreadedCounter: not built yet");
}
void MultiThreadedCounter::reset_sent(uint64_t, uint16_t, uint64_t, uint32_t) {}
void MultiThreadedCounter::unmark_slot_completed(uint64_t) {}
bool MultiThreadedCounter::try_complete_slot(uint64_t) { return false; }
std::optional<uint32_t> MultiThreadedCounter::increment_dependency(const NodeInfo&, uint32_t) { return {}; }
void MultiThreadedCounter::decrease_and_get_ready_into(uint64_t, uint16_t, uint32_t, std::optional<uint64_t>,
                                                       uint64_t, std::optional<uint64_t>,
                                                       std::vector<uint64_t>& out) {
  out.clear();
}
std::string MultiThreadedCounter::debug_info() const { return {}; }

}  // namespace varek_core
