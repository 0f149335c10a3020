"""The graph file's text layout.

Indented by one space per level, like ``json.dumps(data, indent=1)``, with a
final newline. With ``inline_args`` the elements of every "args" and
"loop_args" list and the "index_function" record are written on one line
each, which keeps hand-edited files short.
"""

from __future__ import annotations

import json
from typing import Any

_INLINE_LISTS = ("args", "loop_args")
_INLINE_RECORDS = ("index_function",)


def dump(data: Any, inline_args: bool = False) -> str:
    if not inline_args:
        return json.dumps(data, indent=1, ensure_ascii=False) + "\n"
    return _dump(data, 0, None) + "\n"


def _one_line(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


def _dump(value: Any, level: int, key: Any) -> str:
    inner = " " * (level + 1)
    if isinstance(value, dict) and value and key not in _INLINE_RECORDS:
        members = [f"{inner}{_one_line(k)}: {_dump(v, level + 1, k)}" for k, v in value.items()]
        return "{\n" + ",\n".join(members) + "\n" + " " * level + "}"
    if isinstance(value, list) and value:
        inline = key in _INLINE_LISTS
        items = [inner + (_one_line(v) if inline else _dump(v, level + 1, None)) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + " " * level + "]"
    return _one_line(value)
