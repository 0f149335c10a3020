"""Build varek-core graph files from Python and run them.

    from varek_graph import Graph, barrier, res

    g = Graph()
    a = g.node("fft", "noop", factor=64)
    g.node("sum", args=[barrier(a, "0-63")])
    g.write("sum.json")

Standard library only (Python 3.9 or later).
"""

from .graph import (
    INDEX,
    WORKERS,
    Arg,
    Condition,
    Graph,
    GraphError,
    Loop,
    NodeCondition,
    NodeRef,
    ObjectRef,
    barrier,
    cond,
    const,
    dep,
    ref,
    res,
    text_of,
)
from .run import RunError, RunResult, build_paths, parse_summary, records_path, run_graph

__all__ = [
    "INDEX", "WORKERS", "Arg", "Condition", "Graph", "GraphError", "Loop", "NodeCondition", "NodeRef",
    "ObjectRef", "barrier", "cond", "const", "dep", "ref", "res", "text_of",
    "RunError", "RunResult", "build_paths", "parse_summary", "records_path", "run_graph",
]
