import pytest

from varek_graph import WORKERS, Arg, Graph, GraphError, ObjectRef, barrier, cond, const, dep, ref, res


def _graph(build):
    g = Graph()
    build(g)
    return g


def _net(g, **overrides):
    fields = dict(address="127.0.0.1", start_port=47000, num_sockets=1, packet_length=64, frame_packets=4,
                  extract_packet_func="packet_payload", id_function="packet_frame_id",
                  index_function="packet_index")
    fields.update(overrides)
    return g.network(**fields)


# (case, build, kind, name, part of the message)
CASES = [
    # names
    ("duplicate node", lambda g: (g.node("a"), g.node("a")), "node", "a", "already used"),
    ("post node named like a node", lambda g: (g.node("a"), g.post_node("a")), "post node", "a", "already used"),
    ("empty name", lambda g: g.node(""), "node", "", "non-empty"),
    ("reserved $ name", lambda g: g.node("$network"), "node", "$network", "reserved"),
    ("white space around a name", lambda g: g.node("a "), "node", "a ", "white space"),
    ("control character in a name", lambda g: g.node("a\nb"), "node", "a\nb", "control character"),
    ("object name with a dash", lambda g: (g.init("n-1", "usize", 1), g.node("a")), "object", "n-1",
     "may not contain"),
    ("numeric object name", lambda g: (g.init("4", "usize", 1), g.node("a")), "object", "4", "be a number"),
    ("duplicate object", lambda g: (g.init("n", "usize", 1), g.init("n", "usize", 2), g.node("a")),
     "object", "n", "used twice"),
    # predecessor order and kind
    ("predecessor declared later", lambda g: (g.node("a", args=[res("b")]), g.node("b")), "node", "a",
     "not declared before"),
    ("node reads itself", lambda g: g.node("a", args=[res("a")]), "node", "a", "not declared before"),
    ("unknown predecessor", lambda g: g.node("a", args=[dep("nope")]), "node", "a", "unknown node 'nope'"),
    ("node of another graph", lambda g: g.node("a", args=[res(Graph().node("x"))]), "node", "a",
     "another graph"),
    ("post node as predecessor", lambda g: (g.node("m"), g.post_node("p"), g.node("a", args=[res("p")])),
     "node", "a", "post node 'p'"),
    ("$network without network_config", lambda g: g.node("a", args=[res("$network")]), "node", "a",
     "no network_config"),
    # indexes against the predecessor's factor
    ("index past the factor", lambda g: g.node("b", args=[res(g.node("a", factor=64), 64)]), "node", "b",
     "index 64 is outside node 'a' (factor 64)"),
    ("range past the factor", lambda g: g.node("b", args=[barrier(g.node("a", factor=64), "0-64")]), "node", "b",
     "index 64 is outside"),
    ("range past an object-sized factor",
     lambda g: g.node("b", args=[barrier(g.node("a", factor=g.init("n", "usize", 4)), range(0, 5))]),
     "node", "b", "index 4 is outside"),
    ("negative offset beyond the factor", lambda g: g.node("b", args=[res(g.node("a", factor=2), [-2, 0])]),
     "node", "b", "index -2 is outside"),
    ("predecessor of factor 0", lambda g: g.node("b", args=[res(g.node("a", factor=0))]), "node", "b",
     "factor is 0"),
    ("lone negative index", lambda g: g.node("b", args=[res(g.node("a", factor=4), -1)]), "node", "b",
     "range start ''"),
    ("empty range", lambda g: g.node("b", args=[barrier(g.node("a", factor=4), "3-1")]), "node", "b", "is empty"),
    ("three-part range", lambda g: g.node("b", args=[barrier(g.node("a", factor=4), "0-1-2")]), "node", "b",
     "not 'start-end'"),
    ("non-integer list piece", lambda g: g.node("b", args=[res(g.node("a", factor=4), "0,x")]), "node", "b",
     "non-integer piece 'x'"),
    ("index padded with spaces", lambda g: g.node("b", args=[res(g.node("a", factor=4), " 1")]), "node", "b",
     "neither a number nor an object"),
    ("$workers as a range end", lambda g: g.node("b", args=[barrier(g.node("a", factor=4), "0-$workers")]),
     "node", "b", "placeholder"),
    ("barrier on a $workers-sized node without indexes",
     lambda g: g.node("b", args=[barrier(g.node("a", factor=WORKERS))]), "node", "b", "explicit indexes"),
    ("empty range object", lambda g: g.node("b", args=[res(g.node("a", factor=4), range(2, 2))]), "node", "b",
     "non-empty"),
    # factors
    ("negative factor", lambda g: g.node("a", factor=-1), "node", "a", "negative"),
    ("boolean factor", lambda g: g.node("a", factor=True), "node", "a", "non-negative integer"),
    ("factor over the limit", lambda g: g.node("a", factor=(1 << 20) + 1), "node", "a", "above the limit"),
    ("factor text that is no object", lambda g: g.node("a", factor="4"), "node", "a", "object '4'"),
    ("$index as factor", lambda g: g.node("a", factor="$index"), "node", "a", "placeholder"),
    ("factor from a String object", lambda g: (g.init("s", "String", "x"), g.node("a", factor="s")), "node", "a",
     "does not hold a non-negative integer"),
    ("factor from an empty object", lambda g: (g.init("z", "usize", 1, factor=0), g.node("a", factor="z")),
     "node", "a", "holds no values"),
    ("object factor from a later object",
     lambda g: (g.init("a", function="noop", factor="b"), g.init("b", "usize", 2), g.node("n")),
     "object", "a", "not made before it"),
    ("negative group_by", lambda g: g.node("b", args=[barrier(g.node("a", factor=4), group_by=-2)]), "node", "b",
     "group_by -2 is negative"),
    # types and constants
    ("unknown type", lambda g: g.node("a", args=[const("int", 1)]), "node", "a", "unknown argument type 'int'"),
    ("list of lists", lambda g: g.node("a", args=[const("Vec<Vec<i32>>", "1")]), "node", "a", "unknown"),
    ("marker type as a constant", lambda g: g.node("a", args=[const("$res", "3")]), "node", "a",
     "needs a predecessor"),
    ("$index text in a constant", lambda g: g.node("a", args=[const("usize", "$index")]), "node", "a",
     "object number 0"),
    ("constant that names an object", lambda g: (g.init("true", "bool", True), g.node("a", args=[const("bool", True)])),
     "node", "a", "also the name of an object"),
    ("object passed to a non-$ref argument", lambda g: (g.init("n", "usize", 1), g.node("a", args=[const("usize", WORKERS)])),
     "node", "a", "object's number"),
    ("value with no text form", lambda g: g.node("a", args=[const("String", {"k": 1})]), "node", "a",
     "cannot write dict"),
    ("ref of an unknown object", lambda g: g.node("a", args=[ref("nope")]), "node", "a", "object 'nope'"),
    ("predecessor argument of a constant type", lambda g: (g.node("b"), g.node("c", args=[Arg("i32", pred="b")])),
     "node", "c", "must be one of"),
    # conditions, priority, use_workers
    ("bad condition operation", lambda g: g.node("b", args=[res(g.node("a"), condition=cond("Ge", "i32", 1))]),
     "node", "b", "operation 'Ge'"),
    ("capitalised priority", lambda g: g.node("a", priority="High"), "node", "a", "priority 'High'"),
    ("use_workers count 0", lambda g: g.node("a", use_workers=0), "node", "a", "must be > 0"),
    ("use_workers reversed range", lambda g: g.node("a", use_workers="3-1"), "node", "a", "first worker 3 > last"),
    ("use_workers text", lambda g: g.node("a", use_workers="all"), "node", "a", "neither a count"),
    # objects
    ("object without constant or function", lambda g: (g.init("n"), g.node("a")), "object", "n",
     "constant (type and value) or an init function"),
    ("init argument naming a later object",
     lambda g: (g.init("a", function="noop", args=[("usize", ObjectRef("b"))]),
                g.init("b", "usize", 1), g.node("n")), "object", "a", "not made before it"),
    ("init argument text that names an object",
     lambda g: (g.init("x", "usize", 1), g.init("y", function="noop", args=[("String", "x")]), g.node("n")),
     "object", "y", "also the name of an object"),
    # network
    ("tcp socket", lambda g: (_net(g, socket_type="tcp"), g.node("a")), "network_config", None, "'tcp'"),
    ("ports past 65535", lambda g: (_net(g, start_port=65535, num_sockets=2), g.node("a")), "network_config", None,
     "go beyond 65535"),
    ("address object that is no String",
     lambda g: (_net(g, address=g.init("ip", "u32", 1)), g.node("a")), "network_config", None, "not a String"),
    ("index function reading a node", lambda g: (_net(g, index_args=[res("a")]), g.node("a")), "network_config",
     None, "cannot read a predecessor"),
    # whole graph
    ("graph without nodes", lambda g: g.init("n", "usize", 1), "graph", None, "no nodes"),
]


@pytest.mark.parametrize("build,kind,name,message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_validation_errors(build, kind, name, message):
    g = _graph(build)
    with pytest.raises(GraphError) as caught:
        g.to_json()
    err = caught.value
    assert (err.kind, err.name) == (kind, name), str(err)
    assert message in str(err)
    if name is not None:
        assert f"'{name}'" in str(err)  # the message names the offender


def test_first_error_in_file_order():
    g = Graph()
    g.node("a", factor=-1)
    g.node("b", priority="urgent")
    with pytest.raises(GraphError, match="node 'a'"):
        g.validate()
