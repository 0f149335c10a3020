#include "runtime/compile/hot_node.hpp"

#include <limits>

namespace varek_core {

namespace {

bool fits_u32(uint64_t v) { return v <= std::numeric_limits<uint32_t>::max(); }

// The line-only argument plan of a node, when its arguments allow one: every
// position is filled per call or holds None (no constants or objects to copy
// in), and each predecessor argument reads at most one cell. False otherwise.
bool simple_args(const NodeCacheEntry& e, HotNode& h, std::vector<varek_types::CmTypes>& constants,
                 std::vector<HotGroupRead>& group_reads) {
  const ArgCacheEntry& plan = e.arg_cache;
  const size_t count = plan.template_args.size();
  if (e.condition || e.is_network || count > kMaxHotArgs || !plan.object_positions.empty()) return false;
  if (plan.pred_positions.size() != plan.res_preds.size()) return false;
  std::vector<uint8_t> filled(count, 0);
  uint32_t k = 0;
  const auto add = [&](size_t pos, HotArg a) {
    if (pos >= count || filled[pos]) return false;
    filled[pos] = 1;
    a.pos = static_cast<uint8_t>(pos);
    h.args[k++] = a;
    return true;
  };
  for (size_t pos : plan.index_positions)
    if (!add(pos, HotArg{.kind = HotArg::Index})) return false;
  for (size_t pos : plan.worker_positions)
    if (!add(pos, HotArg{.kind = HotArg::Workers})) return false;
  for (size_t n = 0; n < plan.res_preds.size(); ++n) {
    const ResPredCache& rp = plan.res_preds[n];
    const size_t pos = plan.pred_positions[n];
    if (rp.is_dependency_only) {
      if (!add(pos, HotArg{.kind = HotArg::None})) return false;
      continue;
    }
    // Exactly one index: one cell, or none. Several indexes gather several
    // values (or follow the releasing instance): the general path.
    if (rp.indexes.size() != 1 || rp.pred_factor == 0 || !fits_u32(rp.pred_factor)) return false;
    const int64_t d = rp.indexes[0];
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) return false;
    HotArg a{.kind = HotArg::Res, .pred = rp.pred, .offset = static_cast<int32_t>(d),
             .pred_factor = static_cast<uint32_t>(rp.pred_factor)};
    if (rp.node_group_size && *rp.node_group_size != 0) {
      const uint64_t g_pred = rp.pred_group_size ? *rp.pred_group_size
                              : rp.table_group_by ? *rp.table_group_by
                                                  : rp.pred_factor;
      if (!fits_u32(*rp.node_group_size) || !fits_u32(g_pred) || g_pred == 0) return false;
      if (group_reads.size() >= std::numeric_limits<int32_t>::max()) return false;
      group_reads.push_back(HotGroupRead{a.offset, static_cast<uint32_t>(*rp.node_group_size),
                                         static_cast<uint32_t>(g_pred)});
      a.kind = HotArg::ResGrouped;
      a.offset = static_cast<int32_t>(group_reads.size() - 1);
    }
    if (!add(pos, a)) return false;
  }
  // The other positions hold their template value: None (a barrier's
  // position, or a None constant) is what the list holds between calls, any
  // other constant is copied in per call. A custom value needs a view per
  // call: the general path.
  const size_t first_constant = constants.size();
  for (size_t pos = 0; pos < count; ++pos) {
    if (filled[pos]) continue;
    const varek_types::CmTypes& v = plan.template_args[pos];
    bool ok = false;
    if (v.is(varek_types::Tag::None)) {
      ok = add(pos, HotArg{.kind = HotArg::None});
    } else if (!v.is(varek_types::Tag::CustomType) && constants.size() < std::numeric_limits<int32_t>::max()) {
      ok = add(pos, HotArg{.kind = HotArg::Const, .offset = static_cast<int32_t>(constants.size())});
      if (ok) constants.push_back(v);
    }
    if (!ok) {
      constants.resize(first_constant);
      return false;
    }
  }
  h.arg_count = static_cast<uint8_t>(count);
  return true;
}

}  // namespace

std::vector<HotNode> build_hot_nodes(const GraphCompiled& plan, const std::vector<uint8_t>& resolve_on_worker,
                                     bool allow_simple, std::vector<varek_types::CmTypes>& constants,
                                     std::vector<HotGroupRead>& group_reads) {
  const auto& nodes = plan.node_cache;
  std::vector<HotNode> hot(nodes.size());
  for (size_t id = 0; id < nodes.size(); ++id) {
    const NodeCacheEntry& e = nodes[id];
    HotNode& h = hot[id];
    h.function = e.function;
    if (id < plan.successor_arena.ranges.size()) {
      h.succ_begin = plan.successor_arena.ranges[id].first;
      h.succ_count = plan.successor_arena.ranges[id].second;
    }
    h.store_result = e.store_result ? 1 : 0;
    h.resolve_on_worker = id < resolve_on_worker.size() ? resolve_on_worker[id] : 0;
    HotNode trial = h;
    if (allow_simple && simple_args(e, trial, constants, group_reads)) {
      h = trial;
      h.simple = 1;
    }
  }
  return hot;
}

}  // namespace varek_core
