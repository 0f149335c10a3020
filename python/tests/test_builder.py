import json

import pytest

from varek_graph import (INDEX, WORKERS, Graph, GraphError, Loop, NodeCondition, barrier, cond, const, dep, ref,
                         res)


def test_small_graph_text():
    g = Graph()
    a = g.node("fft", "noop", factor=64)
    g.node("sum", args=[barrier(a, "0-63")])
    assert g.to_json() == """{
 "nodes": [
  {
   "name": "fft",
   "factor": 64,
   "function": "noop",
   "args": []
  },
  {
   "name": "sum",
   "factor": 1,
   "function": "noop",
   "args": [
    {
     "type": "$barrier",
     "predecessor": {
      "name": "fft",
      "indexes": "0-63"
     }
    }
   ]
  }
 ]
}
"""


def test_inline_args_layout():
    g = Graph()
    a = g.node("a", factor=2)
    g.node("b", args=[res(a, [0, 1]), const("i32", 7)], condition=NodeCondition("noop", [], "Eq", "i32", 1))
    assert g.to_json(inline_args=True) == """{
 "nodes": [
  {
   "name": "a",
   "factor": 2,
   "function": "noop",
   "args": []
  },
  {
   "name": "b",
   "factor": 1,
   "function": "noop",
   "args": [
    {"type": "$res", "predecessor": {"name": "a", "indexes": "0,1"}},
    {"type": "i32", "value": "7"}
   ],
   "condition": {
    "function": "noop",
    "args": [],
    "operation": "Eq",
    "value": "1",
    "value_type": "i32"
   }
  }
 ]
}
"""
    assert json.loads(g.to_json(inline_args=True)) == json.loads(g.to_json())


# Each case builds a graph whose last main node carries the construct; the expected value is
# that node's record in the file (without name and function).
def _last(build):
    g = Graph()
    build(g)
    node = g.to_dict()["nodes"][-1]
    return {k: v for k, v in node.items() if k not in ("name", "function")}


def _pred(type_, name, indexes, **extra):
    return {"type": type_, "predecessor": dict(name=name, indexes=indexes, **extra)}


NODE_CASES = [
    ("res reads offset 0 by default",
     lambda g: g.node("b", args=[res(g.node("a", factor=4))]),
     {"factor": 1, "args": [_pred("$res", "a", "0")]}),
    ("barrier covers the whole predecessor",
     lambda g: g.node("b", args=[barrier(g.node("a", factor=64))]),
     {"factor": 1, "args": [_pred("$barrier", "a", "0-63")]}),
    ("barrier over one instance",
     lambda g: g.node("b", args=[barrier(g.node("a"))]),
     {"factor": 1, "args": [_pred("$barrier", "a", "0")]}),
    ("barrier over a node sized by a constant object",
     lambda g: g.node("b", args=[barrier(g.node("a", factor=g.init("n", "u32", 3)))]),
     {"factor": 1, "args": [_pred("$barrier", "a", "0-2")]}),
    ("barrier over a node sized by a function-made object ends at the object (exclusive)",
     lambda g: g.node("b", args=[barrier(g.node("a", factor=g.init("n", function="noop")))]),
     {"factor": 1, "args": [_pred("$barrier", "a", "0-n")]}),
    ("index forms: range, list, one-element list, text with an object end",
     lambda g: (g.init("n", "usize", 6), g.node("a", factor=8),
                g.node("b", args=[res("a", range(2, 6)), dep("a", [-1, 0, 1]), res("a", [3]), res("a", "0-n")])),
     {"factor": 1, "args": [_pred("$res", "a", "2-5"), _pred("$dep", "a", "-1,0,1"), _pred("$res", "a", "3"),
                            _pred("$res", "a", "0-n")]}),
    ("grouped barrier and group_size",
     lambda g: g.node("b", factor=8, group_size=2, args=[barrier(g.node("a", factor=8), group_by=WORKERS)]),
     {"factor": 8, "args": [_pred("$barrier", "a", "0-7", group_by="$workers")], "group_size": 2}),
    ("ref of a node instance, of objects and of the built-ins",
     lambda g: (g.init("buf", function="noop", factor=2),
                g.node("b", args=[ref(g.node("a", factor=2), 1), ref(INDEX), ref(WORKERS), ref("buf")])),
     {"factor": 1, "args": [_pred("$ref", "a", "1"), {"type": "$ref", "value": "$index"},
                            {"type": "$ref", "value": "$workers"}, {"type": "$ref", "value": "buf"}]}),
    ("typed constants from Python values",
     lambda g: g.node("b", args=[const("bool", False), const("f64", 0.25), const("Complex64", 1.5 - 2j),
                                 const("Vec<i32>", [1, -2, 3]), const("String", "a b"), const("None"),
                                 const("$factor")]),
     {"factor": 1, "args": [{"type": "bool", "value": "false"}, {"type": "f64", "value": "0.25"},
                            {"type": "Complex64", "value": "1.5,-2.0"}, {"type": "Vec<i32>", "value": "1,-2,3"},
                            {"type": "String", "value": "a b"}, {"type": "None"}, {"type": "$factor"}]}),
    ("argument condition",
     lambda g: g.node("b", args=[res(g.node("a"), condition=cond("Neq", "bool", True))]),
     {"factor": 1, "args": [{"type": "$res", "condition": {"operation": "Neq", "value": "true",
                                                            "value_type": "bool"},
                             "predecessor": {"name": "a", "indexes": "0"}}]}),
    ("node condition, loop, priority, use_workers",
     lambda g: g.node("b", factor=WORKERS, args=[], condition=NodeCondition("noop", [const("i32", 1)], "Eq",
                                                                             "i32", 1),
                      loop=Loop("L", 3), loop_args=[const("i64", 5)], priority="low", use_workers=2),
     {"factor": "$workers", "args": [], "loop": {"name": "L", "factor": 3},
      "loop_args": [{"type": "i64", "value": "5"}],
      "condition": {"function": "noop", "args": [{"type": "i32", "value": "1"}], "operation": "Eq",
                    "value": "1", "value_type": "i32"},
      "priority": "low", "use_workers": "2"}),
    ("a loop without factor and a use_workers range",
     lambda g: g.node("b", loop="L", use_workers="0-1"),
     {"factor": 1, "args": [], "loop": {"name": "L"}, "use_workers": "0-1"}),
]


@pytest.mark.parametrize("build,expected", [c[1:] for c in NODE_CASES], ids=[c[0] for c in NODE_CASES])
def test_node_constructs(build, expected):
    assert _last(build) == expected


def test_objects():
    g = Graph()
    n = g.init("n", "usize", 4, factor=2)
    g.init("buf", function="noop", args=[("usize", INDEX), ("usize", WORKERS), ("usize", n), const("i8", -3)],
           factor=n)
    g.node("a", factor=n)
    assert g.to_dict()["initializations"] == [
        {"name": "n", "factor": 2, "args": [{"type": "usize", "value": "4"}]},
        {"name": "buf", "factor": "n", "function": "noop",
         "args": [{"type": "usize", "value": "$index"}, {"type": "usize", "value": "$workers"},
                  {"type": "usize", "value": "n"}, {"type": "i8", "value": "-3"}]},
    ]


def test_network_and_post_nodes():
    g = Graph()
    addr = g.init("addr", "String", "0.0.0.0")
    net = g.network(socket_type="UDP", address=addr, start_port=5000, num_sockets=2, packet_length=64,
                    frame_packets=4, extract_packet_func="packet_payload", id_function="packet_frame_id",
                    index_function="packet_index", index_args=[const("usize", 12)])
    g.post_node("report", args=[barrier("late")])  # post nodes may read any main node
    g.node("late", factor=4, args=[res(net)])
    d = g.to_dict()
    assert list(d) == ["initializations", "nodes", "post_nodes", "network_config"]
    assert d["network_config"] == {
        "socket_type": "UDP", "address": "addr", "start_port": 5000, "num_sockets": 2, "packet_length": 64,
        "frame_packets": 4, "extract_packet_func": "packet_payload", "id_function": "packet_frame_id",
        "index_function": {"function": "packet_index", "args": [{"type": "usize", "value": "12"}]},
    }
    assert d["nodes"][0]["args"] == [_pred("$res", "$network", "0")]
    assert d["post_nodes"][0]["args"] == [_pred("$barrier", "late", "0-3")]


def test_write_checks_before_writing(tmp_path):
    g = Graph()
    g.node("a", args=[res("missing")])
    path = tmp_path / "g.json"
    with pytest.raises(GraphError):
        g.write(path)
    assert not path.exists()
    g2 = Graph()
    g2.node("a")
    assert json.loads(g2.write(path).read_text()) == g2.to_dict()
