"""The graph builder: nodes, arguments, objects and network input, checked
and written as a varek-core graph file.

A graph is built in file order: objects first (``Graph.init``), then the
network input (``Graph.network``), main nodes (``Graph.node``) and post nodes
(``Graph.post_node``). Nothing is checked while building; ``Graph.validate``
(called by ``to_json``, ``write`` and ``run``) checks everything at once and
raises a ``GraphError`` that names the offending node or object.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from ._json import dump

# Counts the program refuses at load time.
MAX_INSTANCES = 1 << 20
MAX_RANGE_INDEXES = 1 << 20
MAX_MAIN_NODES = 1 << 16
MAX_SOCKETS = 1 << 16
MAX_PACKET_LENGTH = 65535
MAX_PORT = 65535

# Type names a typed constant may use (besides "Vec<T>" of one of them).
SCALAR_TYPES = frozenset({
    "bool", "i8", "i16", "i32", "i64", "i128", "u8", "u16", "u32", "u64", "u128",
    "f32", "f64", "char", "usize", "isize", "String", "Complex32", "Complex64",
    "$ref", "$res", "$dep", "$factor", "$worker", "$barrier", "None", "Init",
})
# Argument kinds fed by a predecessor node.
PREDECESSOR_TYPES = ("$res", "$dep", "$ref", "$barrier")
# Constant types that only make sense with a predecessor or an object.
_MARKER_TYPES = frozenset({"$ref", "$res", "$dep", "$barrier"})
# Object types a factor, range bound or index may be read from ("isize" is not one).
_COUNT_TYPES = frozenset({"i8", "i16", "i32", "i64", "i128", "u8", "u16", "u32", "u64", "u128", "usize"})
OPERATIONS = ("Eq", "Neq", "Gt", "Lt")
PRIORITIES = ("high", "normal", "low")

_INT_TEXT = re.compile(r"[+-]?[0-9]+")
_UNSIGNED_TEXT = re.compile(r"\+?[0-9]+")

Value = Any  # text, bool, int, float, complex, a list of those, or an ObjectRef
FactorLike = Union[int, str, "ObjectRef"]
IndexesLike = Union[int, str, range, Sequence[int], None]


class GraphError(ValueError):
    """A graph the program would refuse or misread.

    ``kind`` is "node", "post node", "object", "network_config" or "graph";
    ``name`` the offending node's or object's name (None for the graph).
    """

    def __init__(self, kind: str, name: Optional[str], message: str):
        self.kind = kind
        self.name = name
        self.message = message
        where = kind if name is None else f"{kind} '{name}'"
        super().__init__(f"{where}: {message}")

    @property
    def node(self) -> Optional[str]:
        return self.name if self.kind in ("node", "post node") else None


class ObjectRef:
    """An object made by ``Graph.init``, or one of the built-ins ``INDEX`` and ``WORKERS``."""

    def __init__(self, name: str, graph: Optional["Graph"] = None, position: int = -1):
        self.name = name
        self._graph = graph
        self._position = position

    def __repr__(self) -> str:
        return f"ObjectRef({self.name!r})"


# The instance index (in arguments: the running instance; in init arguments: the value's number).
INDEX = ObjectRef("$index")
# The worker count given to the program with --workers.
WORKERS = ObjectRef("$workers")
_BUILTINS = {"$index": INDEX, "$workers": WORKERS}


class NodeRef:
    """A node of a graph, as returned by ``Graph.node``, ``Graph.post_node`` and ``Graph.network``."""

    def __init__(self, graph: "Graph", name: str, factor: FactorLike, post: bool, position: int):
        self.name = name
        self.factor = factor
        self._graph = graph
        self._post = post
        self._position = position  # in its list; -1 for "$network", which precedes every node

    def __repr__(self) -> str:
        return f"NodeRef({self.name!r})"


class Condition:
    """A condition on an argument: the argument's value compared with ``value`` (of ``value_type``)."""

    def __init__(self, operation: str, value_type: str, value: Value):
        self.operation = operation
        self.value_type = value_type
        self.value = value


def cond(operation: str, value_type: str, value: Value) -> Condition:
    return Condition(operation, value_type, value)


class NodeCondition:
    """A condition on a node: ``function(*args)`` compared with ``value`` (of ``value_type``)."""

    def __init__(self, function: str, args: Sequence["Arg"], operation: str, value_type: str, value: Value):
        self.function = function
        self.args = list(args)
        self.operation = operation
        self.value_type = value_type
        self.value = value


class Loop:
    def __init__(self, name: str, factor: Optional[FactorLike] = None):
        self.name = name
        self.factor = factor


class Arg:
    """One argument: a constant, an object reference, or instances of a predecessor node."""

    def __init__(self, type: str, value: Value = None, *, pred: Union[NodeRef, str, None] = None,
                 indexes: IndexesLike = None, group_by: Optional[FactorLike] = None,
                 condition: Optional[Condition] = None):
        self.type = type
        self.value = value
        self.pred = pred
        self.indexes = indexes
        self.group_by = group_by
        self.condition = condition


def res(pred: Union[NodeRef, str], indexes: IndexesLike = 0, *, group_by: Optional[FactorLike] = None,
        condition: Optional[Condition] = None) -> Arg:
    """The results of the predecessor's instances named by ``indexes`` (offsets from the running instance)."""
    return Arg("$res", pred=pred, indexes=indexes, group_by=group_by, condition=condition)


def dep(pred: Union[NodeRef, str], indexes: IndexesLike = 0, *, group_by: Optional[FactorLike] = None,
        condition: Optional[Condition] = None) -> Arg:
    """Wait for the predecessor's instances without reading their results (the node gets None)."""
    return Arg("$dep", pred=pred, indexes=indexes, group_by=group_by, condition=condition)


def barrier(pred: Union[NodeRef, str], indexes: IndexesLike = None, *, group_by: Optional[FactorLike] = None,
            condition: Optional[Condition] = None) -> Arg:
    """Wait for the predecessor's instances named by ``indexes`` (all of them when None)."""
    return Arg("$barrier", pred=pred, indexes=indexes, group_by=group_by, condition=condition)


def ref(target: Union[NodeRef, ObjectRef, str], indexes: IndexesLike = None, *,
        group_by: Optional[FactorLike] = None, condition: Optional[Condition] = None) -> Arg:
    """An object's value (``ref(obj)``, ``ref("name")``, ``ref(INDEX)``, ``ref(WORKERS)``), or a "$ref"
    read of a predecessor node (``ref(node)``, ``ref(node, indexes)``, ``ref("node", indexes)``)."""
    if isinstance(target, NodeRef) or (isinstance(target, str) and indexes is not None):
        return Arg("$ref", pred=target, indexes=0 if indexes is None else indexes, group_by=group_by,
                   condition=condition)
    if indexes is not None or group_by is not None:
        raise TypeError("ref() of an object takes no indexes or group_by")
    if isinstance(target, str):
        target = _BUILTINS.get(target) or ObjectRef(target)
    return Arg("$ref", target, condition=condition)


def const(type: str, value: Value = None, *, condition: Optional[Condition] = None) -> Arg:
    """A typed constant; without a value the argument is None."""
    return Arg(type, value, condition=condition)


def text_of(value: Value) -> str:
    """The graph file's text for a Python value: booleans as true/false, lists comma-separated
    (for "Vec<T>" types), complex numbers as "re,im", objects by name."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, complex):
        return f"{value.real!r},{value.imag!r}"
    if isinstance(value, ObjectRef):
        return value.name
    if isinstance(value, (list, tuple)):
        return ",".join(text_of(v) for v in value)
    raise TypeError(f"cannot write {type(value).__name__} value {value!r} as a graph constant")


class _Node:
    def __init__(self, name, function, factor, args, group_size, condition, priority, use_workers, loop,
                 loop_args):
        self.name = name
        self.function = function
        self.factor = factor
        self.args = list(args)
        self.group_size = group_size
        self.condition = condition
        self.priority = priority
        self.use_workers = use_workers
        self.loop = loop
        self.loop_args = None if loop_args is None else list(loop_args)


class _Object:
    def __init__(self, name, type, value, function, args, factor):
        self.name = name
        self.type = type
        self.value = value
        self.function = function
        self.args = args
        self.factor = factor


class _Network:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Graph:
    """A graph file under construction.

    >>> g = Graph()
    >>> a = g.node("fft", "noop", factor=64)
    >>> s = g.node("sum", args=[barrier(a, "0-63")])
    >>> text = g.to_json()
    """

    def __init__(self) -> None:
        self._objects: List[_Object] = []
        self._nodes: List[_Node] = []
        self._post_nodes: List[_Node] = []
        self._network: Optional[_Network] = None
        self._network_ref: Optional[NodeRef] = None

    # -- building ------------------------------------------------------------------------------

    def init(self, name: str, type: Optional[str] = None, value: Value = None, *,
             function: Optional[str] = None, args: Optional[Sequence[Union[Tuple[str, Value], Arg]]] = None,
             factor: Optional[FactorLike] = None) -> ObjectRef:
        """An object: ``init("n", "usize", 4)`` holds a constant (``factor`` copies of it);
        ``init("buf", function="f", args=[("usize", INDEX)], factor=4)`` holds f's results for
        instance 0..factor-1. Init arguments are (type, value) pairs; a value may be ``INDEX``,
        ``WORKERS`` or an earlier object (its first value)."""
        if function is None and args is not None:
            raise TypeError("init(): args need a function; a constant is given as type and value")
        if function is not None and (type is not None or value is not None):
            raise TypeError("init(): give either a constant (type, value) or a function with args")
        obj = _Object(name, type, value, function, None if args is None else list(args), factor)
        self._objects.append(obj)
        return ObjectRef(name, self, len(self._objects) - 1)

    def node(self, name: str, function: str = "noop", *, factor: FactorLike = 1, args: Iterable[Arg] = (),
             group_size: Optional[FactorLike] = None, condition: Optional[NodeCondition] = None,
             priority: Optional[str] = None, use_workers: Union[str, int, None] = None,
             loop: Union[Loop, str, None] = None, loop_args: Optional[Iterable[Arg]] = None) -> NodeRef:
        """A main node; its arguments may read any earlier main node (or "$network")."""
        self._nodes.append(_Node(name, function, factor, args, group_size, condition, priority, use_workers,
                                 loop, loop_args))
        return NodeRef(self, name, factor, False, len(self._nodes) - 1)

    def post_node(self, name: str, function: str = "noop", *, factor: FactorLike = 1, args: Iterable[Arg] = (),
                  group_size: Optional[FactorLike] = None, condition: Optional[NodeCondition] = None,
                  priority: Optional[str] = None, use_workers: Union[str, int, None] = None,
                  loop: Union[Loop, str, None] = None, loop_args: Optional[Iterable[Arg]] = None) -> NodeRef:
        """A post node, run after the frames; it may read any main node."""
        self._post_nodes.append(_Node(name, function, factor, args, group_size, condition, priority,
                                      use_workers, loop, loop_args))
        return NodeRef(self, name, factor, True, len(self._post_nodes) - 1)

    def network(self, *, address: Union[str, ObjectRef], start_port: FactorLike, num_sockets: FactorLike,
                packet_length: FactorLike, frame_packets: FactorLike, extract_packet_func: str,
                id_function: str, index_function: str, index_args: Iterable[Arg] = (),
                buffer_depth: Optional[int] = None, socket_type: str = "udp") -> NodeRef:
        """UDP input: frames are assembled from datagrams instead of being generated. Returns the
        "$network" node, whose ``frame_packets`` instances carry the packets."""
        self._network = _Network(socket_type=socket_type, address=address, start_port=start_port,
                                 num_sockets=num_sockets, packet_length=packet_length,
                                 frame_packets=frame_packets, buffer_depth=buffer_depth,
                                 extract_packet_func=extract_packet_func, id_function=id_function,
                                 index_function=index_function, index_args=list(index_args))
        self._network_ref = NodeRef(self, "$network", frame_packets, False, -1)
        return self._network_ref

    # -- output --------------------------------------------------------------------------------

    def validate(self) -> None:
        """Raise ``GraphError`` for the first problem found, in file order."""
        _Builder(self).build()

    def to_dict(self) -> Dict[str, Any]:
        """The graph file as plain JSON data (validated)."""
        return _Builder(self).build()

    def to_json(self, inline_args: bool = False) -> str:
        """The graph file's text: indented by one space per level, ending with a newline. With
        ``inline_args`` every argument (and the index function) is written on one line."""
        return dump(self.to_dict(), inline_args)

    def write(self, path: Union[str, Path], inline_args: bool = False) -> Path:
        path = Path(path)
        path.write_text(self.to_json(inline_args), encoding="utf-8")
        return path

    def run(self, binary: Union[str, Path], bridge: Union[str, Path], **kwargs: Any):
        """Write the graph and run the program on it; see ``varek_graph.run.run_graph``."""
        from .run import run_graph
        return run_graph(self, binary, bridge, **kwargs)


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _Known:
    """What the builder knows about an object: how many values it holds and, for a constant of a
    count type, the count it stands for."""

    def __init__(self, obj: _Object, count: Optional[int], number: Optional[int], text: Optional[str]):
        self.obj = obj
        self.count = count      # values held; None when its factor is not known here
        self.number = number    # the non-negative integer it holds, None when not one / not known
        self.text = text        # the constant's text, None for function-made objects


class _Builder:
    """One validating pass over a Graph that produces the graph file's data."""

    def __init__(self, graph: Graph):
        self.g = graph
        self.objects: Dict[str, _Known] = {}
        self.kind = "graph"
        self.name: Optional[str] = None

    def fail(self, message: str) -> GraphError:
        return GraphError(self.kind, self.name, message)

    def at(self, kind: str, name: Optional[str]) -> None:
        self.kind, self.name = kind, name

    def text(self, value: Value) -> str:
        try:
            return text_of(value)
        except TypeError as e:
            raise self.fail(str(e)) from None

    # -- whole graph ---------------------------------------------------------------------------

    def build(self) -> Dict[str, Any]:
        g = self.g
        out: Dict[str, Any] = {}
        if g._objects:
            out["initializations"] = [self.build_object(o) for o in g._objects]
        network = self.build_network() if g._network is not None else None
        if not g._nodes:
            self.at("graph", None)
            raise self.fail("the graph has no nodes")
        if len(g._nodes) + (1 if network else 0) > MAX_MAIN_NODES:
            self.at("graph", None)
            raise self.fail(f"{len(g._nodes)} main nodes; at most {MAX_MAIN_NODES} are supported")
        names: Dict[str, str] = {}
        out["nodes"] = [self.build_node(n, i, False, names) for i, n in enumerate(g._nodes)]
        if g._post_nodes:
            out["post_nodes"] = [self.build_node(n, i, True, names) for i, n in enumerate(g._post_nodes)]
        if network is not None:
            out["network_config"] = network
        return out

    # -- names ---------------------------------------------------------------------------------

    def check_name(self, name: Any, what: str) -> None:
        if not isinstance(name, str) or not name:
            raise self.fail(f"{what} name must be a non-empty string, not {name!r}")
        if name != name.strip():
            raise self.fail(f"{what} name has leading or trailing white space")
        if any(ord(c) < 32 or ord(c) == 127 for c in name):
            raise self.fail(f"{what} name contains a control character")
        if name.startswith("$"):
            raise self.fail(f"{what} names beginning with '$' are reserved")

    # -- objects -------------------------------------------------------------------------------

    def build_object(self, o: _Object) -> Dict[str, Any]:
        self.at("object", o.name if isinstance(o.name, str) else repr(o.name))
        self.check_name(o.name, "object")
        if "-" in o.name or "," in o.name or _INT_TEXT.fullmatch(o.name):
            raise self.fail("object names may not contain '-' or ',' or be a number "
                            "(index expressions could not name the object)")
        if o.name in self.objects:
            raise self.fail("object name used twice")
        out: Dict[str, Any] = {"name": o.name}
        count: Optional[int] = 1
        if o.factor is not None:
            count = self.factor(o.factor, "factor")
            out["factor"] = self.factor_json(o.factor)
        number = None
        text = None
        if o.function is None:
            if o.type is None or o.value is None:
                raise self.fail("an object needs a constant (type and value) or an init function")
            self.check_type(o.type, "type")
            if isinstance(o.value, ObjectRef):
                raise self.fail("a constant object cannot copy another object; use an init function")
            text = self.text(o.value)
            out["args"] = [{"type": o.type, "value": text}]
            if o.type in _COUNT_TYPES and _INT_TEXT.fullmatch(text) and int(text) >= 0:
                number = int(text)
        else:
            self.check_function(o.function, "function")
            out["function"] = o.function
            args = []
            for a in o.args or ():
                if isinstance(a, Arg):
                    if a.pred is not None or a.condition is not None:
                        raise self.fail("init arguments are typed values, not predecessor reads or conditions")
                    a = (a.type, a.value)
                if not isinstance(a, tuple) or len(a) != 2:
                    raise self.fail(f"init arguments are (type, value) pairs, not {a!r}")
                t, v = a
                self.check_type(t, "init argument type")
                if v is None:
                    raise self.fail(f"init argument of type '{t}' has no value")
                if isinstance(v, ObjectRef):
                    if v.name not in _BUILTINS:
                        self.object_ref(v, "init argument", need_values=True)
                else:
                    self.not_an_object_name(self.text(v), "init argument", builtins_too=False)
                args.append({"type": t, "value": self.text(v)})
            out["args"] = args
        self.objects[o.name] = _Known(o, count, number, text)
        return out

    def object_ref(self, ref_: ObjectRef, what: str, need_values: bool) -> _Known:
        """The known object behind ``ref_``; it must be one of this graph's objects made so far."""
        if ref_._graph is not None and ref_._graph is not self.g:
            raise self.fail(f"{what} names object '{ref_.name}' of another graph")
        known = self.objects.get(ref_.name)
        if known is None or (ref_._graph is not None and known.obj is not self.g._objects[ref_._position]):
            raise self.fail(f"{what} names object '{ref_.name}', which is not made before it")
        if need_values and known.count == 0:
            raise self.fail(f"{what} names object '{ref_.name}', which holds no values (factor 0)")
        return known

    def not_an_object_name(self, text: str, what: str, builtins_too: bool = True) -> None:
        # The loader reads a value text that names an object as that object's number (in init
        # arguments: as its first value, "$index" and "$workers" as the index and worker count).
        if builtins_too and text in _BUILTINS:
            raise self.fail(f"{what} value '{text}' would be read as object number "
                            f"{list(_BUILTINS).index(text)}; use ref({'INDEX' if text == '$index' else 'WORKERS'})")
        if text in self.objects:
            raise self.fail(f"{what} value '{text}' is also the name of an object and would be read as it; "
                            "pass the ObjectRef to mean the object")

    # -- factors and counts --------------------------------------------------------------------

    def factor(self, value: Any, what: str, limit: int = MAX_INSTANCES) -> Optional[int]:
        """The count ``value`` stands for, None when only the program knows it ($workers, an object
        made by a function)."""
        if _is_int(value):
            if value < 0:
                raise self.fail(f"{what} {value} is negative")
            if value > limit:
                raise self.fail(f"{what} {value} is above the limit {limit}")
            return value
        if isinstance(value, ObjectRef) or isinstance(value, str):
            name = value if isinstance(value, str) else value.name
            if name == "$workers":
                return None
            if name == "$index":
                raise self.fail(f"{what} '$index' is the placeholder value 0, not a count")
            known = self.object_ref(value if isinstance(value, ObjectRef) else ObjectRef(name), f"{what}",
                                    need_values=True)
            if known.text is not None and known.number is None:
                raise self.fail(f"{what} names object '{name}', which does not hold a non-negative integer")
            if known.number is not None and known.number > limit:
                raise self.fail(f"{what} '{name}' is {known.number}, above the limit {limit}")
            return known.number
        raise self.fail(f"{what} must be a non-negative integer, '$workers' or an object, not {value!r}")

    @staticmethod
    def factor_json(value: Any) -> Union[int, str]:
        return value.name if isinstance(value, ObjectRef) else value

    # -- types, functions, conditions ----------------------------------------------------------

    def check_type(self, type_name: Any, what: str) -> None:
        if isinstance(type_name, str):
            if type_name in SCALAR_TYPES:
                return
            if type_name.startswith("Vec<") and type_name.endswith(">") and type_name[4:-1] in SCALAR_TYPES:
                return
        raise self.fail(f"unknown {what} {type_name!r}")

    def check_function(self, name: Any, what: str) -> None:
        if not isinstance(name, str) or not name:
            raise self.fail(f"{what} must be a non-empty function name, not {name!r}")

    def condition(self, c: Any) -> Dict[str, Any]:
        if not isinstance(c, Condition):
            raise self.fail(f"an argument condition is made with cond(), not {c!r}")
        self.check_operation(c.operation)
        self.check_type(c.value_type, "condition value_type")
        return {"operation": c.operation, "value": self.text(c.value), "value_type": c.value_type}

    def check_operation(self, op: Any) -> None:
        if op not in OPERATIONS:
            raise self.fail(f"condition operation {op!r} is not one of {', '.join(OPERATIONS)}")

    # -- network -------------------------------------------------------------------------------

    def build_network(self) -> Dict[str, Any]:
        n = self.g._network
        self.at("network_config", None)
        if not isinstance(n.socket_type, str) or n.socket_type.lower() != "udp":
            raise self.fail(f"socket_type {n.socket_type!r} is not supported; only 'udp' is")
        sockets = self.factor(n.num_sockets, "num_sockets", MAX_SOCKETS)
        self.factor(n.packet_length, "packet_length", MAX_PACKET_LENGTH)
        self.factor(n.frame_packets, "frame_packets")
        port = self.factor(n.start_port, "start_port", MAX_PORT)
        if port is not None and sockets is not None and port + max(sockets, 1) - 1 > MAX_PORT:
            raise self.fail(f"ports {port}..{port + sockets - 1} go beyond {MAX_PORT}")
        if isinstance(n.address, ObjectRef):
            known = self.object_ref(n.address, "address", need_values=True)
            address = n.address.name
        elif isinstance(n.address, str) and n.address:
            known = self.objects.get(n.address)
            address = n.address
        else:
            raise self.fail(f"address must be text or a String object, not {n.address!r}")
        if known is not None and known.obj.function is None and known.obj.type != "String":
            raise self.fail(f"address names object '{address}', which is not a String")
        if n.buffer_depth is not None and not _is_int(n.buffer_depth):
            raise self.fail(f"buffer_depth must be a non-negative integer, not {n.buffer_depth!r}")
        if n.buffer_depth is not None:
            self.factor(n.buffer_depth, "buffer_depth")
        for what in ("extract_packet_func", "id_function", "index_function"):
            self.check_function(getattr(n, what), what)
        out: Dict[str, Any] = {
            "socket_type": n.socket_type,
            "address": address,
            "start_port": self.factor_json(n.start_port),
            "num_sockets": self.factor_json(n.num_sockets),
            "packet_length": self.factor_json(n.packet_length),
            "frame_packets": self.factor_json(n.frame_packets),
        }
        if n.buffer_depth is not None:
            out["buffer_depth"] = n.buffer_depth
        out["extract_packet_func"] = n.extract_packet_func
        out["id_function"] = n.id_function
        out["index_function"] = {"function": n.index_function,
                                 "args": [self.arg(a, None, "index_function argument") for a in n.index_args]}
        return out

    # -- nodes ---------------------------------------------------------------------------------

    def build_node(self, n: _Node, position: int, post: bool, names: Dict[str, str]) -> Dict[str, Any]:
        self.at("post node" if post else "node", n.name if isinstance(n.name, str) else repr(n.name))
        self.check_name(n.name, "node")
        if n.name in names:
            raise self.fail(f"name already used by a {names[n.name]}")
        names[n.name] = "post node" if post else "node"
        self.check_function(n.function, "function")
        self.factor(n.factor, "factor")
        here = (post, position)
        out: Dict[str, Any] = {"name": n.name, "factor": self.factor_json(n.factor), "function": n.function}
        out["args"] = [self.arg(a, here, "argument") for a in n.args]
        if n.group_size is not None:
            self.factor(n.group_size, "group_size")
            out["group_size"] = self.factor_json(n.group_size)
        if n.loop is not None:
            loop = n.loop if isinstance(n.loop, Loop) else Loop(n.loop)
            if not isinstance(loop.name, str) or not loop.name:
                raise self.fail(f"loop name must be a non-empty string, not {loop.name!r}")
            out["loop"] = {"name": loop.name}
            if loop.factor is not None:
                self.factor(loop.factor, "loop factor")
                out["loop"]["factor"] = self.factor_json(loop.factor)
        if n.loop_args is not None:
            out["loop_args"] = [self.arg(a, here, "loop argument") for a in n.loop_args]
        if n.condition is not None:
            c = n.condition
            if not isinstance(c, NodeCondition):
                raise self.fail(f"a node condition is a NodeCondition, not {c!r}")
            self.check_function(c.function, "condition function")
            self.check_operation(c.operation)
            self.check_type(c.value_type, "condition value_type")
            out["condition"] = {"function": c.function,
                                "args": [self.arg(a, here, "condition argument") for a in c.args],
                                "operation": c.operation, "value": self.text(c.value), "value_type": c.value_type}
        if n.priority is not None:
            if n.priority not in PRIORITIES:
                raise self.fail(f"priority {n.priority!r} is not one of {', '.join(PRIORITIES)}")
            out["priority"] = n.priority
        if n.use_workers is not None:
            out["use_workers"] = self.use_workers(n.use_workers)
        return out

    def use_workers(self, spec: Any) -> str:
        if _is_int(spec):
            spec = str(spec)
        if not isinstance(spec, str):
            raise self.fail(f"use_workers must be a count or a range text, not {spec!r}")
        text = spec.strip()
        parts = text.split("-")
        if len(parts) == 2:
            a, b = parts[0].strip(), parts[1].strip()
            if not (_UNSIGNED_TEXT.fullmatch(a) and _UNSIGNED_TEXT.fullmatch(b)):
                raise self.fail(f"use_workers {spec!r} is not a worker range 'first-last'")
            if int(b) < int(a):
                raise self.fail(f"use_workers {spec!r}: first worker {int(a)} > last worker {int(b)}")
        elif not _UNSIGNED_TEXT.fullmatch(text):
            raise self.fail(f"use_workers {spec!r} is neither a count ('4') nor a range ('0-7')")
        elif int(text) == 0:
            raise self.fail("use_workers count must be > 0")
        return spec

    # -- arguments -----------------------------------------------------------------------------

    def arg(self, a: Any, here: Optional[Tuple[bool, int]], what: str) -> Dict[str, Any]:
        """``here`` is (is post node, position) of the node the argument belongs to; None where no
        predecessor may be read (the index function's arguments)."""
        if not isinstance(a, Arg):
            raise self.fail(f"{what} must be made with res(), dep(), barrier(), ref() or const(), not {a!r}")
        out: Dict[str, Any] = {"type": a.type}
        if a.pred is None:
            self.check_type(a.type, f"{what} type")
            if a.indexes is not None or a.group_by is not None:
                raise self.fail(f"{what} of type '{a.type}' has indexes but no predecessor")
            if a.type in _MARKER_TYPES:
                if a.type != "$ref" or a.value is None:
                    raise self.fail(f"{what} of type '{a.type}' needs a predecessor node "
                                    f"(use res(), dep(), barrier() or ref(node, ...))")
                if not isinstance(a.value, ObjectRef):
                    raise self.fail(f"{what} '$ref' takes an object (ref(obj), ref(INDEX), ref(WORKERS)), "
                                    f"not {a.value!r}")
            if isinstance(a.value, ObjectRef):
                if a.type != "$ref":
                    raise self.fail(f"{what} of type '{a.type}' would get the object's number, not its "
                                    "value; use ref(obj)")
                if a.value.name not in _BUILTINS:
                    self.object_ref(a.value, what, need_values=False)
            elif a.value is not None:
                self.not_an_object_name(self.text(a.value), what)
            if a.value is not None:
                out["value"] = self.text(a.value)
            if a.condition is not None:
                out["condition"] = self.condition(a.condition)
            return out
        if a.type not in PREDECESSOR_TYPES:
            raise self.fail(f"{what} reading a predecessor must be one of {', '.join(PREDECESSOR_TYPES)}, "
                            f"not {a.type!r}")
        if a.value is not None:
            raise self.fail(f"{what} reading a predecessor carries no value")
        if a.condition is not None:
            out["condition"] = self.condition(a.condition)
        pred = self.predecessor(a.pred, here, what)
        p: Dict[str, Any] = {"name": pred.name, "indexes": self.indexes(a, pred, what)}
        if a.group_by is not None:
            self.factor(a.group_by, f"{what} group_by")
            p["group_by"] = self.factor_json(a.group_by)
        out["predecessor"] = p
        return out

    def predecessor(self, pred: Union[NodeRef, str], here: Optional[Tuple[bool, int]], what: str) -> NodeRef:
        g = self.g
        if here is None:
            raise self.fail(f"{what} cannot read a predecessor node")
        post, position = here
        if isinstance(pred, str):
            if pred == "$network":
                if g._network_ref is None:
                    raise self.fail(f"{what} reads '$network' but the graph has no network_config")
                found = g._network_ref
            else:
                found = next((NodeRef(g, n.name, n.factor, False, i) for i, n in enumerate(g._nodes)
                              if n.name == pred), None)
                if found is None and any(n.name == pred for n in g._post_nodes):
                    found = NodeRef(g, pred, None, True, -1)
            if found is None:
                raise self.fail(f"{what} reads unknown node '{pred}'")
            pred = found
        if not isinstance(pred, NodeRef):
            raise self.fail(f"{what} predecessor must be a node, not {pred!r}")
        if pred._graph is not g:
            raise self.fail(f"{what} reads node '{pred.name}' of another graph")
        if pred.name == "$network":
            if g._network_ref is not pred:
                raise self.fail(f"{what} reads '$network' but the graph has no network_config")
            return pred
        if pred._post:
            raise self.fail(f"{what} reads post node '{pred.name}'; only main nodes can be read")
        if not post and pred._position >= position:
            raise self.fail(f"{what} reads node '{pred.name}', which is not declared before this node")
        return pred

    def indexes(self, a: Arg, pred: NodeRef, what: str) -> str:
        """The index expression's text, checked the way the loader reads it, and every index
        against the predecessor's factor when that is known here."""
        factor = self.factor(pred.factor, f"factor of '{pred.name}'")
        ix = a.indexes
        if ix is None:
            if factor is not None:
                if factor == 0:
                    raise self.fail(f"{what} reads node '{pred.name}', whose factor is 0")
                text = "0" if factor == 1 else f"0-{factor - 1}"
            elif isinstance(pred.factor, (ObjectRef, str)) and pred.factor not in ("$workers", WORKERS):
                text = f"0-{self.factor_json(pred.factor)}"  # an object as range end counts exclusively
            else:
                raise self.fail(f"{what} on '{pred.name}' needs explicit indexes: its factor is '$workers'")
        elif isinstance(ix, bool):
            raise self.fail(f"{what} indexes must be an int, range, list or text, not {ix!r}")
        elif _is_int(ix):
            text = str(ix)
        elif isinstance(ix, range):
            if ix.step != 1 or len(ix) == 0:
                raise self.fail(f"{what} index range {ix!r} must be non-empty with step 1")
            text = f"{ix.start}-{ix.stop - 1}"
        elif isinstance(ix, (list, tuple)):
            if not ix or not all(_is_int(i) for i in ix):
                raise self.fail(f"{what} index list {ix!r} must hold at least one integer")
            text = ",".join(str(i) for i in ix)
        elif isinstance(ix, str):
            text = ix
        else:
            raise self.fail(f"{what} indexes must be an int, range, list or text, not {ix!r}")
        values = self.read_indexes(text, pred.name, what)
        if factor is not None:
            if factor == 0:
                raise self.fail(f"{what} reads node '{pred.name}', whose factor is 0")
            for i in values or ():
                if not -factor < i < factor:
                    raise self.fail(f"{what} index {i} is outside node '{pred.name}' (factor {factor})")
        return text

    def read_indexes(self, text: str, pred: str, what: str) -> Optional[List[int]]:
        """The indexes ``text`` names (None when they depend on an object only the program knows)."""
        if "," in text:
            pieces = [p.strip() for p in text.split(",")]
            bad = next((p for p in pieces if not _INT_TEXT.fullmatch(p)), None)
            if bad is not None:
                raise self.fail(f"{what} index list '{text}' on '{pred}' has the non-integer piece '{bad}'")
            return [int(p) for p in pieces]
        if "-" in text:
            parts = text.split("-")
            if len(parts) != 2:
                raise self.fail(f"{what} index range '{text}' on '{pred}' is not 'start-end' "
                                "(a negative index needs a list such as '-1,0')")
            start = self.index_value(parts[0], text, pred, what, "range start")
            end = self.index_value(parts[1], text, pred, what, "range end")
            if start is None or end is None:
                return None
            if not _INT_TEXT.fullmatch(parts[1]):
                end -= 1  # an object ends the range exclusively, a number inclusively
            if start > end:
                raise self.fail(f"{what} index range '{text}' on '{pred}' is empty")
            if end - start + 1 > MAX_RANGE_INDEXES:
                raise self.fail(f"{what} index range '{text}' names more than {MAX_RANGE_INDEXES} indexes")
            return list(range(start, end + 1))
        value = self.index_value(text, text, pred, what, "index")
        return None if value is None else [value]

    def index_value(self, piece: str, text: str, pred: str, what: str, role: str) -> Optional[int]:
        if _INT_TEXT.fullmatch(piece):
            return int(piece)
        if piece in _BUILTINS:
            raise self.fail(f"{what} {role} '{piece}' in '{text}' is a placeholder object, not a count")
        known = self.objects.get(piece)
        if known is None:
            raise self.fail(f"{what} {role} '{piece}' in '{text}' on '{pred}' is neither a number nor an object")
        return self.factor(ObjectRef(piece), f"{what} {role}")
