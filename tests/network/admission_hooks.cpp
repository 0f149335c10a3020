// Test-only registry module "net_test_hooks": network hooks that return what
// the shipped ones never do, and a node function that logs which packet each
// instance of a node received.
#include "admission_hooks.hpp"

#include "graph/func_reg.hpp"
#include "network/packet_header.hpp"

namespace net_test_hooks {
namespace {

using varek_types::CmTypes;
using varek_types::Tag;

std::mutex g_lock;
std::vector<Received> g_received;

CmTypes text_id(std::span<const CmTypes>) { return CmTypes::String("5"); }
CmTypes negative_id(std::span<const CmTypes>) { return CmTypes::I64(-1); }
CmTypes float_index(std::span<const CmTypes>) { return CmTypes::F64(1.0); }

// Arguments: $index, then the packet ($res of "$network").
CmTypes record(std::span<const CmTypes> args) {
  Received r;
  r.instance = args.size() > 0 ? args[0].as_word() : ~0ull;
  if (args.size() > 1 && args[1].is(Tag::Bytes)) {
    const auto& b = args[1].as_bytes();
    if (auto h = varek_core::read_packet_header(b)) {
      r.frame = h->frame;
      r.index = h->index;
      r.data.assign(b.begin() + varek_core::kPacketHeaderBytes, b.end());
    }
  }
  std::lock_guard g(g_lock);
  g_received.push_back(std::move(r));
  return CmTypes::None();
}

constexpr varek_core::FunctionEntry kEntries[] = {
    {"hook_text_id", &text_id},
    {"hook_negative_id", &negative_id},
    {"hook_float_index", &float_index},
    {"hook_record", &record},
};

}  // namespace

std::vector<Received> received() {
  std::lock_guard g(g_lock);
  return g_received;
}

void clear() {
  std::lock_guard g(g_lock);
  g_received.clear();
}

}  // namespace net_test_hooks

namespace varek_core {
extern const FunctionModule varek_module_net_test_hooks{"net_test_hooks", net_test_hooks::kEntries};
}
