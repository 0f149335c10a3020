"""Running varek-core on a built graph and reading what it wrote."""

from __future__ import annotations

import os
import re
import subprocess
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Mapping, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    from .graph import Graph

PathLike = Union[str, Path]
# An output the program may write: a path, True for a file in the run's directory, or None for none.
OutputArg = Union[PathLike, bool, None]

_FIELD = re.compile(r"(\w+)=(\S+)")


class RunError(RuntimeError):
    """The program ended with a non-zero status."""

    def __init__(self, returncode: int, stderr: str, stdout: str, command: Sequence[str]):
        self.returncode = returncode
        self.stderr = stderr
        self.stdout = stdout
        self.command = list(command)
        tail = "\n".join(stderr.strip().splitlines()[-5:])
        super().__init__(f"varek-core exited with status {returncode}" + (f": {tail}" if tail else ""))


class RunResult:
    """A finished run: the parsed "run summary" line and the files the run wrote (None when not
    asked for or not written)."""

    def __init__(self, command: List[str], stdout: str, stderr: str, graph: Path, summary: Dict[str, object],
                 timing: Optional[Path], report: Optional[Path], records: Optional[Path], trace: Optional[Path]):
        self.command = command
        self.stdout = stdout
        self.stderr = stderr
        self.graph = graph
        self.summary = summary
        self.timing = timing
        self.report = report
        self.records = records
        self.trace = trace

    def __repr__(self) -> str:
        return f"RunResult(summary={self.summary!r})"


def parse_summary(log: str) -> Dict[str, object]:
    """The key=value fields of the last "run summary" log line (empty when there is none, e.g. with
    a log filter above INFO). Whole numbers become ints."""
    for line in reversed(log.splitlines()):
        at = line.find("run summary")
        if at < 0:
            continue
        fields: Dict[str, object] = {}
        for key, value in _FIELD.findall(line[at:]):
            fields[key] = int(value) if value.isdigit() else value
        return fields
    return {}


def records_path(timing: Optional[Path], cwd: Path) -> Path:
    """Where --record writes: "{stem}_sched.csv" beside the timing file (stem = its name up to the
    first "."), else "scheduler_record.csv" in the working directory."""
    if timing is None:
        return cwd / "scheduler_record.csv"
    return timing.parent / (timing.name.split(".", 1)[0] + "_sched.csv")


def build_paths(build_dir: Optional[PathLike] = None) -> Tuple[Path, Path]:
    """(program, bridge library) of a build directory: ``build_dir``, else $VAREK_BUILD_DIR, else build/."""
    root = Path(build_dir if build_dir is not None else os.environ.get("VAREK_BUILD_DIR", "build"))
    return root / "core" / "varek-core", root / "bridge" / "libvarek_bridge.so"


def _output(value: OutputArg, workdir: Path, default_name: str) -> Optional[Path]:
    if value is None or value is False:
        return None
    if value is True:
        return workdir / default_name
    return Path(value).absolute()


def run_graph(graph: "Graph", binary: PathLike, bridge: PathLike, *, slots: int = 8, max_frames: int = 1000,
              workers: Optional[int] = None, timing: OutputArg = None, report: OutputArg = None,
              record: bool = False, trace: OutputArg = None, extra_args: Sequence[str] = (),
              json_path: Optional[PathLike] = None, workdir: Optional[PathLike] = None,
              env: Optional[Mapping[str, str]] = None, timeout: Optional[float] = None) -> RunResult:
    """Write ``graph`` and run ``binary --json ... --dylib bridge`` on it.

    The program runs in ``workdir`` (a new temporary directory when not given, left in place for
    the outputs); the graph goes to ``json_path`` or workdir/graph.json. ``timing``, ``report`` and
    ``trace`` take a path or True (a file in workdir); ``record`` adds --record, whose CSV lands
    beside the timing file. Raises ``RunError`` on a non-zero exit status and
    ``subprocess.TimeoutExpired`` after ``timeout`` seconds.
    """
    work = Path(workdir) if workdir is not None else Path(tempfile.mkdtemp(prefix="varek-run-"))
    work.mkdir(parents=True, exist_ok=True)
    work = work.absolute()
    graph_file = Path(json_path).absolute() if json_path is not None else work / "graph.json"
    graph.write(graph_file)

    timing_file = _output(timing, work, "timing.txt")
    report_file = _output(report, work, "report.json")
    trace_file = _output(trace, work, "trace.json")
    command = [str(Path(binary).absolute()), "--json", str(graph_file), "--dylib", str(Path(bridge).absolute()),
               "--slots", str(slots), "--max-frames", str(max_frames)]
    if workers is not None:
        command += ["--workers", str(workers)]
    if timing_file is not None:
        command += ["--timing", str(timing_file)]
    if report_file is not None:
        command += ["--report", str(report_file)]
    if record:
        command += ["--record"]
    if trace_file is not None:
        command += ["--trace", str(trace_file)]
    command += [str(a) for a in extra_args]

    child_env = dict(os.environ)
    child_env["NO_COLOR"] = "1"
    if env:
        child_env.update(env)
    done = subprocess.run(command, cwd=work, env=child_env, capture_output=True, text=True, errors="replace",
                          timeout=timeout)
    if done.returncode != 0:
        raise RunError(done.returncode, done.stderr, done.stdout, command)

    def written(path: Optional[Path]) -> Optional[Path]:
        return path if path is not None and path.exists() else None

    return RunResult(command, done.stdout, done.stderr, graph_file, parse_summary(done.stdout),
                     written(timing_file), written(report_file),
                     written(records_path(timing_file, work)) if record else None, written(trace_file))
