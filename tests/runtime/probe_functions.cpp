#include "probe_functions.hpp"

#include <algorithm>
#include <atomic>

#include "graph/func_reg.hpp"
#include "runtime/scratch.hpp"

namespace varek_probe {
namespace {

using varek_types::CmTypes;
using varek_types::Tag;

std::mutex g_lock;
std::vector<Call> g_calls;
std::atomic<uint64_t> g_seq{1};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_order{1};  // start/end sequence of calls
std::function<uint64_t(uint64_t)> g_frame_source;  // set before a run starts, cleared after it

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

CmTypes probe(std::span<const CmTypes> args) {
  Call c;
  c.start = g_order.fetch_add(1);
  if (const varek_core::NodeInfo* t = varek_core::running_task()) {
    c.slot = t->slot;
    c.gen = t->gen;
    // A frame cannot end while one of its tasks runs: its slot still holds it.
    if (g_frame_source && !t->is_post) c.frame = g_frame_source(t->slot);
  }
  c.node = args.size() > 0 ? args[0].as_word() : ~0ull;
  c.instance = args.size() > 1 ? args[1].as_word() : ~0ull;
  uint64_t h = mix(c.node, c.instance);
  bool linked = false;
  for (size_t k = 2; k < args.size(); ++k) {
    if (args[k].is(Tag::U64)) {
      h = mix(h, args[k].as_u64());
      linked = true;
    }
  }
  if (!linked) h = mix(h, g_seq.fetch_add(1));
  c.output = h;
  c.args.assign(args.begin(), args.end());
  c.end = g_order.fetch_add(1);
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_calls.push_back(std::move(c));
  }
  g_count.fetch_add(1);
  return CmTypes::U64(h);
}

// Condition helper: returns its first argument unchanged.
CmTypes first_arg(std::span<const CmTypes> args) { return args.empty() ? CmTypes::None() : args[0]; }

// The low bit of the first U64/Usize input as Bool (true for odd values).
CmTypes is_odd(std::span<const CmTypes> args) {
  for (const CmTypes& a : args)
    if (a.is(Tag::U64) || a.is(Tag::Usize)) return CmTypes::Bool((a.as_word() & 1) != 0);
  return CmTypes::None();
}

std::vector<std::string> g_script;
std::vector<uint64_t> g_script_calls;

// Condition function: argument 0 is the instance ($index); the outcome is
// the next letter of that instance's script.
CmTypes scripted(std::span<const CmTypes> args) {
  const uint64_t i = args.empty() ? 0 : args[0].as_word();
  std::lock_guard<std::mutex> l(g_lock);
  if (i >= g_script.size() || g_script[i].empty()) return CmTypes::Bool(false);
  const std::string& s = g_script[i];
  const uint64_t n = g_script_calls[i]++;
  return CmTypes::Bool(s[std::min<uint64_t>(n, s.size() - 1)] == 'P');
}

constexpr varek_core::FunctionEntry kEntries[] = {
    {"scripted", &scripted},
    {"probe", &probe},
    {"first_arg", &first_arg},
    {"is_odd", &is_odd},
};

}  // namespace

void set_script(std::vector<std::string> per_instance) {
  std::lock_guard<std::mutex> l(g_lock);
  g_script = std::move(per_instance);
  g_script_calls.assign(g_script.size(), 0);
}

void set_frame_source(std::function<uint64_t(uint64_t)> source) { g_frame_source = std::move(source); }

uint64_t mix(uint64_t a, uint64_t b) { return splitmix(a * 0x100000001b3ull ^ splitmix(b)); }

std::vector<Call> calls() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_calls;
}

void clear() {
  std::lock_guard<std::mutex> l(g_lock);
  g_calls.clear();
  g_count.store(0);
}

uint64_t call_count() { return g_count.load(); }

}  // namespace varek_probe

namespace varek_core {
extern const FunctionModule varek_module_engine_probe{"engine_probe", varek_probe::kEntries};
}
