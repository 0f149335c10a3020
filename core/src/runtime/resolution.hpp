#pragma once
// Resolution threads: drain the completion queue in batches, drop stale
// completions, resolve successors (evaluating conditions), run the slot
// completion pass and admit packets.
//
// Any number of resolution threads may run at once; they share only the
// queue and the atomics of SharedData. Each has its own buffers.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/node_info.hpp"
#include "runtime/shared_data.hpp"

namespace varek_core {

// One completion of a batch: the task and, for a packet, its payload.
struct BatchItem {
  NodeInfo info;
  std::optional<varek_types::CmTypes> value;
};

class ResolutionStrategy {
 public:
  virtual ~ResolutionStrategy() = default;
  virtual void drive_batch(SharedData& sd, std::span<BatchItem> batch, uint64_t thread_id) = 0;
  virtual std::optional<NodeInfo> worker_resolve(SharedData& sd, const NodeInfo& done) = 0;
  virtual uint64_t flush_threshold(const SharedData& sd) const = 0;
  virtual std::string_view name() const = 0;
};

class MultiSlotBatchStrategy final : public ResolutionStrategy {
 public:
  void drive_batch(SharedData& sd, std::span<BatchItem> batch, uint64_t thread_id) override;
  std::optional<NodeInfo> worker_resolve(SharedData& sd, const NodeInfo& done) override;
  uint64_t flush_threshold(const SharedData& sd) const override { return sd.config.sched_flush_threshold; }
  std::string_view name() const override { return "multi-slot-batch"; }
};

// Resolves a batch of completions (results stored, counters, conditions, dispatch).
void process_batch_inner(SharedData& sd, std::span<BatchItem> batch, uint64_t thread_id);

enum class ConditionOutcome : uint8_t {
  Passed,
  Failed,
  Stale,    // the slot moved on or the run stopped
  Waiting,  // a result the condition reads does not exist yet
};

// Evaluates the condition of instance `index` of conditional node `node`
// without waiting: a missing input gives Waiting and the caller retries.
ConditionOutcome evaluate_condition(SharedData& sd, uint16_t node, uint64_t index, uint64_t slot,
                                    uint64_t releasing_index, uint32_t gen);

// Retries the conditions this thread could not evaluate yet (an input
// missing), then resolves the instances they skipped.
void retry_pending_conditions(SharedData& sd, uint64_t thread_id);

// Resolves the completions of conditional instances this thread decided
// not to run (their successors are released as after a run).
void resolve_skipped(SharedData& sd, uint64_t thread_id);

// The body of resolution thread `thread_id` pinned (by the caller) to `core`.
void resolution(SharedData& sd, uint64_t thread_id, uint64_t core);

}  // namespace varek_core
