#pragma once
// The "examples" registry module: node functions that do real work on real
// values, written the way a user module should be.
//
//   "scale"     number × factor
//   "sum"       sum of every numeric argument (None arguments are skipped)
//   "checksum"  CRC-32 of a Bytes value
//   "busy_ns"   spins for its first argument's nanoseconds, returns it as U64
//   "log_value" logs its arguments at INFO, returns None
//
// Each function exists twice: the checked form below returns the value or an
// error text, and the registered node function (same name, in the registry)
// returns the value, or on error logs an ERROR line "node function failed"
// (fields `function`, `error`; rate-limited per function) and returns None.
// Node functions have no error channel: None is what successors see.
//
// Thread safety: every function may run on several workers at once, for many
// instances and frames; none keeps state except the atomic rate limiters of
// the error lines.

#include <cstdint>
#include <span>
#include <string>

#include "varek_types/cm_types.hpp"
#include "varek_types/result.hpp"

namespace varek_examples {

using varek_types::CmTypes;
using Outcome = varek_types::Result<CmTypes, std::string>;

// scale(x, factor): exactly two numbers. Two integers multiply exactly and
// keep x's variant (a product outside it is an error); with a float on either
// side the product is F64.
Outcome scale(std::span<const CmTypes> args);

// sum(...): any number of arguments, every one a number or None (what $dep,
// $barrier, conditional positions and instances that did not run deliver).
// Integers add exactly into I64 (beyond I64 is an error); with any float
// argument the sum is F64. No numbers at all: I64 0.
Outcome sum(std::span<const CmTypes> args);

// checksum(bytes): exactly one Bytes argument; CRC-32 as U32 (the
// IEEE 802.3 / zlib CRC: reflected polynomial 0xEDB88320, initial value and
// final xor 0xFFFFFFFF; "123456789" gives 0xCBF43926).
Outcome checksum(std::span<const CmTypes> args);

// busy_ns(ns, ...): argument 0 is a non-negative integer of nanoseconds, at
// most kMaxBusyNs; further arguments are ignored (they let a graph order the
// node after its predecessors). Spins on the CPU that long, then returns U64 ns.
inline constexpr uint64_t kMaxBusyNs = 10'000'000'000;  // 10 s
Outcome busy_ns(std::span<const CmTypes> args);

// The helpers behind them.
uint32_t crc32(std::span<const uint8_t> bytes);
// Busy-waits on the steady clock, never sleeps; 0 returns at once.
void spin_for_ns(uint64_t ns);

}  // namespace varek_examples
