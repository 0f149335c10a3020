#!/usr/bin/env python3
"""Rebuild the example graphs (examples/*.json, examples/network/*.json) with varek_graph.

    examples/python/regenerate_examples.py           rewrite the files
    examples/python/regenerate_examples.py --check   compare only; status 1 when a file differs
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Callable, Dict, Tuple

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

from varek_graph import Graph, barrier, res  # noqa: E402


def chain(length: int = 1000) -> Graph:
    """A chain of single-instance nodes: every node reads the one before."""
    g = Graph()
    prev = g.node("c0")
    for i in range(1, length):
        prev = g.node(f"c{i}", args=[res(prev)])
    return g


def wavefront(n: int = 32) -> Graph:
    """An n x n grid; cell (i, j) reads the cell above it and the cell to its left."""
    g = Graph()
    cells = {}
    for i in range(n):
        for j in range(n):
            args = []
            if i > 0:
                args.append(res(cells[i - 1, j]))
            if j > 0:
                args.append(res(cells[i, j - 1]))
            cells[i, j] = g.node(f"w_{i}_{j}", args=args)
    return g


def fanout(width: int = 256) -> Graph:
    """One source, ``width`` parallel readers, one sink behind a barrier."""
    g = Graph()
    source = g.node("source")
    wide = g.node("wide", factor=width, args=[res(source)])
    g.node("sink", args=[barrier(wide)])
    return g


def mimo(width: int = 64) -> Graph:
    """Three stages of ``width`` instances; stage 3 and the sink wait for the whole stage before."""
    g = Graph()
    s1 = g.node("stage1", factor=width)
    s2 = g.node("stage2", factor=width, args=[res(s1)])
    s3 = g.node("stage3", factor=width, args=[barrier(s2)])
    g.node("sink", args=[barrier(s3)])
    return g


def udp_frames() -> Graph:
    """Frames of 8 datagrams on two ports; one body task per packet, then a sink."""
    g = Graph()
    net = g.network(socket_type="udp", address="127.0.0.1", start_port=47000, num_sockets=2,
                    packet_length=1024, frame_packets=8, buffer_depth=4,
                    extract_packet_func="packet_payload", id_function="packet_frame_id",
                    index_function="packet_index")
    body = g.node("body", "packet_body", factor=8, args=[res(net)])
    g.node("sink", args=[barrier(body)])
    return g


def mimo_frames() -> Graph:
    """Frames of 64 datagrams: one unpack task per packet, 64 combiners behind barriers over groups of 8
    unpackers, then a sink."""
    g = Graph()
    net = g.network(socket_type="udp", address="127.0.0.1", start_port=47100, num_sockets=2,
                    packet_length=1024, frame_packets=64, buffer_depth=64,
                    extract_packet_func="packet_payload", id_function="packet_frame_id",
                    index_function="packet_index")
    unpack = g.node("unpack", "packet_body", factor=64, args=[res(net)])
    combine = g.node("combine", factor=64, args=[barrier(unpack, group_by=8)])
    g.node("sink", args=[barrier(combine)])
    return g


# file (relative to the repository) -> (builder, written with one line per argument)
EXAMPLES: Dict[str, Tuple[Callable[[], Graph], bool]] = {
    "examples/chain.json": (chain, False),
    "examples/fanout.json": (fanout, False),
    "examples/mimo.json": (mimo, False),
    "examples/wavefront.json": (wavefront, False),
    "examples/network/udp_frames.json": (udp_frames, True),
    "examples/network/mimo_frames.json": (mimo_frames, True),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the files instead of writing them")
    parser.add_argument("--root", type=Path, default=REPO, help="tree holding examples/ (default: this repository)")
    args = parser.parse_args()
    differing = []
    for rel, (build, inline_args) in EXAMPLES.items():
        path = args.root / rel
        text = build().to_json(inline_args=inline_args)
        if args.check:
            current = path.read_text(encoding="utf-8") if path.exists() else None
            if current != text:
                differing.append(rel)
                print(f"differs: {rel}", file=sys.stderr)
        else:
            path.write_text(text, encoding="utf-8")
            print(f"wrote {rel}")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
