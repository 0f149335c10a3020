#pragma once
// The loaded graph as Graphviz DOT text (`varek-core --dot FILE`).
//
// One DOT node per main node ("n{id}") and per post node ("p{id}"), labelled
// with name, function and factor; one edge per predecessor-fed argument,
// labelled with the argument's type as written in the graph file ("$res",
// "$dep", "$ref", "$barrier"), the predecessor instances it names and its
// group_by. Styling:
//   plain node        rounded box, white
//   condition node    hexagon, yellow (node condition or conditional arguments)
//   post node         dashed box, grey
//   "$network"        cylinder, blue, with the UDP endpoint
//   $res / $ref edge  solid            $dep edge  dashed, grey (order only)
//   $barrier edge     bold, dark red   conditional argument  dotted, "if ..."
//   condition / loop arguments: dotted grey edges labelled "condition:" / "loop:"
// Names are quoted and escaped, so any text a graph file allows stays inside
// its label. Pure: reads the graph, touches nothing else.

#include <string>

#include "graph/graph.hpp"
#include "varek_types/result.hpp"

namespace varek_core {

std::string graph_to_dot(const Graph& graph);

// graph_to_dot into `path` (created or truncated); the error is the system's
// text.
varek_types::Result<varek_types::Unit> write_dot_file(const std::string& path, const Graph& graph);

}  // namespace varek_core
