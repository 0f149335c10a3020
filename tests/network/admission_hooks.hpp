#pragma once
// The "net_test_hooks" registry module (test-only): hook_text_id (String),
// hook_negative_id (I64 -1), hook_float_index (F64) and hook_record, a node
// function that logs the packet each instance received.

#include <cstdint>
#include <mutex>
#include <vector>

namespace net_test_hooks {

struct Received {
  uint64_t instance = ~0ull;
  uint64_t frame = ~0ull;  // from the packet's header
  uint64_t index = ~0ull;
  std::vector<uint8_t> data;  // after the header
};

std::vector<Received> received();
void clear();

}  // namespace net_test_hooks
