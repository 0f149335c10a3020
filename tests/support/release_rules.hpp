#pragma once
// What a node instance must find completed before it starts, written out
// plainly from the documented argument rules, for the tests' order oracle.
// It deliberately shares no code with the engine's own edge and counter
// derivation, so a fault there cannot hide behind the same fault here.
//
// The rules, per predecessor p of node n (factor N) and instance i of n, with
// F the factor of p:
// - `$res` / `$dep` with one index d: the instance read, (i + d) mod F, or with
//   a group_size on n the instance within i's group,
//   (i / group_size) * G + d, G being p's group_size, else the argument's
//   group_by (the last one given on p), else F. Nothing when that names no
//   instance.
// - `$res` / `$dep` with m >= 2 indexes, m != N: every (i + d) mod F that names
//   an instance.
// - `$res` / `$dep` with m >= 2 indexes, m == N: one instance of the listed
//   block, the one whose completion released i (known only from the call;
//   the oracle checks it through the value received).
// - `$barrier`: every listed instance; with a group_by that splits the listed
//   block evenly into n's counter groups, only the slice of i's group.
//   n's counter groups: the barrier grouping (largest group_by and largest
//   index count over the barrier arguments) or else n's group_size; the last
//   group also holds the remainder.
// - Several arguments reading p in different ways are merged: every instance
//   waits for the hull of what they read over all of n (lowest to highest
//   instance), unless a grouped barrier on p already covers each of the
//   others' reads inside i's own slice.
// Conditional arguments count like the others (their condition reads the
// value before the instance may run), except on a node with a node
// condition, which decides alone: nothing reads them there.

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph.hpp"

namespace release_rules {

struct Need {
  uint16_t pred = 0;
  uint64_t instance = 0;
  bool operator==(const Need&) const = default;
  bool operator<(const Need& o) const { return pred != o.pred ? pred < o.pred : instance < o.instance; }
};

// Counter groups of a node: instances per group and the number of groups.
struct Groups {
  uint64_t size = 1;
  uint64_t count = 1;
  uint64_t of(uint64_t i) const { return size == 0 ? 0 : std::min(i / size, count - 1); }
};
Groups groups_of(const varek_core::Node& n);

// The predecessor instance a one-index `$res`/`$dep` argument reads for
// instance i; absent when it names no instance.
std::optional<uint64_t> single_read(const std::vector<varek_core::Node>& nodes, const varek_core::Node& n,
                                    const varek_core::Arg& a, uint64_t i);

// Predecessor instances instance i of n must find completed in its frame,
// sorted and without repeats. `released_only`: only what must have arrived
// before i is released; a lone `$res` read (not merged) is left out, since a
// task may be released early and wait for that value in place.
std::vector<Need> needs(const std::vector<varek_core::Node>& nodes, const varek_core::Node& n, uint64_t i,
                        bool released_only = false);

// Whether argument `a` of n reads the instance that released i (m >= 2
// indexes, m == N): the oracle then checks the value's source.
bool reads_releasing_instance(const varek_core::Node& n, const varek_core::Arg& a);

}  // namespace release_rules
