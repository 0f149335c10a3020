import json
from pathlib import Path

import pytest

from varek_graph import (INDEX, WORKERS, Graph, Loop, NodeCondition, RunError, barrier, cond, const, dep,
                         parse_summary, records_path, ref, res)


def test_parse_summary():
    log = (
        "2026-01-01T00:00:00.000001Z  INFO varek_core::slot_management: slot completed frame slot=0\n"
        "2026-01-01T00:00:00.000002Z  INFO varek_core::run_control: run summary frames=3 elapsed_ms=1 "
        "frames_per_s=1625 tasks_per_s=313782 p50_ns=36863 p99_ns=1116526 max_ns=1116526 "
        "dropped_frames=0 dropped_packets=2\n"
        "2026-01-01T00:00:00.000003Z  INFO varek_core::time_buffer::report: report written path=r.json\n"
    )
    assert parse_summary(log) == {"frames": 3, "elapsed_ms": 1, "frames_per_s": 1625, "tasks_per_s": 313782,
                                  "p50_ns": 36863, "p99_ns": 1116526, "max_ns": 1116526, "dropped_frames": 0,
                                  "dropped_packets": 2}
    assert parse_summary("no summary here\n") == {}


@pytest.mark.parametrize("timing,expected", [
    ("out/run1.stats.txt", "out/run1_sched.csv"),
    ("t.json", "t_sched.csv"),
    (None, "cwd/scheduler_record.csv"),
])
def test_records_path(timing, expected):
    assert records_path(None if timing is None else Path(timing), Path("cwd")) == Path(expected)


def _every_construct():
    g = Graph()
    n = g.init("n", "usize", 4)
    table = g.init("table", function="noop", args=[("usize", INDEX), ("usize", WORKERS), ("usize", n)], factor=3)
    src = g.node("src", factor=n)
    wide = g.node("wide", factor=8, group_size=2, args=[barrier(src, group_by=2), ref(INDEX), ref(table)],
                  priority="high")
    g.node("pick", args=[res(wide, [0, 1]), dep(src, range(0, 4)), const("Vec<f64>", [0.5, 1.0])],
           condition=NodeCondition("noop", [const("i32", 1)], "Neq", "i32", 2), loop=Loop("l", 2),
           loop_args=[ref(WORKERS)], use_workers="0-0")
    g.node("sink", priority="low", args=[barrier(wide), res("pick", condition=cond("Eq", "bool", True))])
    g.post_node("post", args=[barrier("sink"), ref("wide", 3)])
    return g


def test_real_run_of_every_construct(program, tmp_path):
    binary, bridge = program
    result = _every_construct().run(binary, bridge, slots=2, max_frames=6, workers=1, timing=True, report=True,
                                    record=True, workdir=tmp_path, extra_args=["--inits"], timeout=120)
    assert result.summary["frames"] == 6
    assert set(result.summary) >= {"elapsed_ms", "frames_per_s", "tasks_per_s", "p50_ns", "p99_ns", "max_ns"}
    # The loader read every node and object the builder wrote.
    for line in ['0: "src" (4)', '1: "wide" (8)', '2: "pick" (1)', '3: "sink" (1)', "Post Nodes:",
                 '0: "post" (1)', "3: [None, None, None]"]:
        assert line in result.stdout
    assert result.graph == tmp_path / "graph.json"
    assert result.timing.read_text().startswith("Time Statistics for timing.txt")
    assert json.loads(result.report.read_text())["summary"]["total_frames"] == 6
    assert result.records == tmp_path / "timing_sched.csv"
    assert result.records.read_text().startswith("slot,job_id,start_ns,end_ns,worker,task_id,index\n")
    assert result.trace is None


def test_failing_run_raises_with_status_and_stderr(program, tmp_path):
    binary, bridge = program
    g = Graph()
    g.node("a", "no_such_function")  # the registry is fixed at build time; only the program knows
    with pytest.raises(RunError) as caught:
        g.run(binary, bridge, slots=1, max_frames=1, workdir=tmp_path, timeout=120)
    assert caught.value.returncode != 0
    assert "no_such_function" in caught.value.stderr
    assert "no_such_function" in str(caught.value)
