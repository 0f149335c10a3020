#pragma once
// --shard K/N|auto: which rank of how many this instance is. "auto" reads the
// rank and size an existing launcher sets in the environment (Open MPI's
// mpirun, Slurm's srun, or a PMI launcher).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/frame_shard.hpp"

namespace varek_core::app {

// Reads an environment variable; nullptr when unset. Tests pass a table.
using EnvLookup = std::function<const char*(const char*)>;
EnvLookup process_env();

struct ResolvedShard {
  FrameShard shard;
  std::string source;  // "--shard", or the launcher whose variables were read
};

// The shard named by `text`, or the message why it cannot be used.
std::variant<ResolvedShard, std::string> resolve_shard(std::string_view text, const EnvLookup& env);

// The launcher that started this process as one of several instances (its
// size variable above 1), to warn about a missing --shard; empty otherwise.
std::string launcher_in_env(const EnvLookup& env);

// `path` with every "{rank}" replaced by the rank.
std::string with_rank(std::string path, uint64_t rank);

}  // namespace varek_core::app
