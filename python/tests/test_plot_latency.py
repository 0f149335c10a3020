import importlib.util
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import REPO
from varek_graph import Graph, barrier

SCRIPT = REPO / "scripts" / "plot_latency.py"
# Only drawing needs matplotlib; reading traces and refusing bad input do not.
needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="matplotlib is not installed")


def _module():
    spec = importlib.util.spec_from_file_location("plot_latency", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _plot(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True)


def _span_events(frames):
    """Async begin/end pairs as --trace writes them, given (id, start µs, latency µs)."""
    events = [{"ph": "M", "name": "process_name", "pid": 1, "args": {"name": "varek-core"}}]
    for frame, ts, latency in frames:
        events.append({"ph": "b", "cat": "frame", "name": "frame", "id": frame, "ts": ts, "pid": 1, "tid": 1})
        events.append({"ph": "e", "cat": "frame", "name": "frame", "id": frame, "ts": ts + latency, "pid": 1,
                       "tid": 1})
    return events


def test_frames_from_trace_spans(tmp_path):
    events = _span_events([(0, 100.0, 50.0), (1, 110.0, 70.0), (2, 90.0, 30.5)])
    events.append({"ph": "b", "cat": "frame", "name": "frame", "id": 3, "ts": 200.0})  # never ended
    events.append({"ph": "X", "cat": "task", "name": "stage1", "ts": 95.0, "dur": 3.0})  # not a frame
    events.append({"ph": "X", "cat": "frame", "name": "frame", "ts": 300.0, "dur": 10.0})
    path = tmp_path / "trace.json"
    path.write_text(json.dumps({"traceEvents": events}))
    assert _module().load_frames(path) == [(90.0, 120.5), (100.0, 150.0), (110.0, 180.0), (300.0, 310.0)]


@pytest.mark.parametrize("values,q,expected", [
    ([5.0], 0.99, 5.0),
    ([1.0, 2.0], 0.5, 2.0),  # round(0.5) goes up, as in the program's report
    ([float(i) for i in range(1, 101)], 0.5, 51.0),
    ([float(i) for i in range(1, 101)], 0.99, 99.0),
])
def test_percentile_matches_report(values, q, expected):
    assert _module().percentile(values, q) == expected


@needs_matplotlib
@pytest.mark.parametrize("wrap,name", [
    (lambda events: {"traceEvents": events, "displayTimeUnit": "ns"}, "latency.svg"),
    (lambda events: events, "latency.png"),  # the bare-array form of a trace
])
def test_plot_writes_image(tmp_path, wrap, name):
    frames = [(i, 1000.0 * i, 200.0 + (i % 7) * 15.0) for i in range(200)]
    trace = tmp_path / "trace.json"
    trace.write_text(json.dumps(wrap(_span_events(frames))))
    out = tmp_path / name
    done = _plot(trace, "-o", out, "--title", "synthetic")
    assert done.returncode == 0, done.stderr
    data = out.read_bytes()
    assert len(data) > 1000
    if name.endswith(".png"):
        assert data.startswith(b"\x89PNG")
    else:
        text = ET.fromstring(data).itertext()
        joined = " ".join(text)
        assert "p50 245.0" in joined and "p99 290.0" in joined and "200 frames" in joined


@pytest.mark.parametrize("content,message", [
    ("Time Statistics for run.json\nTotal Slots: 9\n", "--timing statistics printout"),
    (json.dumps({"summary": {"p50_latency_us": 1.0}, "per_node": []}), "--report file"),
    (json.dumps({"traceEvents": [{"ph": "X", "cat": "task", "ts": 1, "dur": 2}]}), "no complete frame spans"),
    ("{not json", "not a JSON trace"),
])
def test_unusable_input_is_refused(tmp_path, content, message):
    path = tmp_path / "input"
    path.write_text(content)
    out = tmp_path / "out.svg"
    done = _plot(path, "-o", out)
    assert done.returncode == 1
    assert message in done.stderr
    assert not out.exists()


def test_unknown_image_format_is_refused(tmp_path):
    trace = tmp_path / "trace.json"
    trace.write_text(json.dumps(_span_events([(0, 0.0, 10.0)])))
    done = _plot(trace, "-o", tmp_path / "out.jpg")
    assert done.returncode == 1 and ".svg or .png" in done.stderr


@needs_matplotlib
def test_plot_of_a_real_trace(program, tmp_path):
    binary, bridge = program
    if "--trace" not in subprocess.run([str(binary), "--help"], capture_output=True, text=True).stdout:
        pytest.skip("the built varek-core has no --trace option")
    g = Graph()
    g.node("sink", args=[barrier(g.node("wide", factor=8))])
    run = g.run(binary, bridge, slots=2, max_frames=40, trace=True, workdir=tmp_path, timeout=120)
    frames = _module().load_frames(run.trace)
    assert len(frames) == 40 and all(end >= start for start, end in frames)
    out = tmp_path / "latency.svg"
    done = _plot(run.trace, "-o", out)
    assert done.returncode == 0, done.stderr
    assert "40 frames" in out.read_text()
