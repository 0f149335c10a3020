#!/usr/bin/python3
"""Per-frame latency of a varek-core run: latency over the run and its distribution.

    scripts/plot_latency.py TRACE.json -o latency.svg [--title TEXT]

TRACE.json is a Chrome trace written with --trace FILE. Each frame is an async
span: {"ph": "b", "cat": "frame", "id": <frame>, "ts": <µs>} and the "e" event
with the same id (complete "X" events of category "frame" are read too), inside
{"traceEvents": [...]} or as a bare event array. The output format follows the
file extension (.svg or .png).

The --timing statistics and the --report file hold only aggregates (frame
count, mean, min/max, p50/p99), not one time per frame, so they cannot be
plotted; the script says so when given one.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

Frame = Tuple[float, float]  # (start, end) in µs


class PlotError(Exception):
    pass


def load_frames(path: Path) -> List[Frame]:
    """The frame spans of a trace file, ordered by start."""
    text = path.read_text(encoding="utf-8", errors="replace")
    if text.startswith("Time Statistics for"):
        raise PlotError(f"{path} is a --timing statistics printout: it holds aggregates, not per-frame "
                         "times; run with --trace FILE and plot that file")
    try:
        data = json.loads(text)
    except json.JSONDecodeError as e:
        raise PlotError(f"{path} is not a JSON trace: {e}") from None
    if isinstance(data, dict) and "summary" in data and "per_node" in data:
        raise PlotError(f"{path} is a --report file: it holds aggregates, not per-frame times; "
                         "run with --trace FILE and plot that file")
    events = data.get("traceEvents") if isinstance(data, dict) else data
    if not isinstance(events, list):
        raise PlotError(f"{path} has no traceEvents array")

    begins = {}
    frames: List[Frame] = []
    for ev in events:
        if not isinstance(ev, dict) or ev.get("cat") != "frame" or not isinstance(ev.get("ts"), (int, float)):
            continue
        ph, ts = ev.get("ph"), float(ev["ts"])
        if ph == "X" and isinstance(ev.get("dur"), (int, float)):
            frames.append((ts, ts + float(ev["dur"])))
        elif ph == "b":
            begins[str(ev.get("id"))] = ts
        elif ph == "e":
            start = begins.pop(str(ev.get("id")), None)
            if start is not None:
                frames.append((start, ts))
    if not frames:
        raise PlotError(f"{path} holds no complete frame spans (category \"frame\")")
    frames.sort()
    return frames


def percentile(sorted_values: Sequence[float], q: float) -> float:
    """Nearest rank, as in the program's report: element round(q * (n - 1)), halves away from zero."""
    n = len(sorted_values)
    return sorted_values[min(n - 1, int(math.floor(q * (n - 1) + 0.5)))]


def plot(frames: Sequence[Frame], out: Path, title: str) -> None:
    suffix = out.suffix.lower()
    if suffix not in (".svg", ".png"):
        raise PlotError(f"output {out} must end in .svg or .png")
    try:
        import matplotlib
    except ImportError:
        raise PlotError("matplotlib is missing: install Debian's python3-matplotlib and run the script "
                        "with /usr/bin/python3") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams["svg.fonttype"] = "none"  # text stays text: smaller files
    plt.rcParams["svg.hashsalt"] = "varek-latency"  # the same input gives the same SVG

    first = frames[0][0]
    starts_ms = [(s - first) / 1000.0 for s, _ in frames]
    latency = [e - s for s, e in frames]
    ordered = sorted(latency)
    scale, unit = (1000.0, "ms") if percentile(ordered, 0.5) >= 1000.0 else (1.0, "µs")
    lat = [v / scale for v in latency]
    p50, p99 = percentile(ordered, 0.5) / scale, percentile(ordered, 0.99) / scale

    fig, (over_time, dist) = plt.subplots(2, 1, figsize=(8, 6), constrained_layout=True)
    fig.suptitle(f"{title} — {len(frames)} frames")
    over_time.plot(starts_ms, lat, ".", markersize=2.5, color="tab:blue")
    over_time.axhline(p50, color="tab:green", linestyle="--", linewidth=1)
    over_time.axhline(p99, color="tab:red", linestyle="--", linewidth=1)
    over_time.set_xlabel("frame start since the first frame (ms)")
    over_time.set_ylabel(f"latency ({unit})")
    over_time.grid(alpha=0.3)

    dist.hist(lat, bins=min(60, max(10, len(lat) // 10)), color="tab:blue", alpha=0.8)
    dist.axvline(p50, color="tab:green", linestyle="--", linewidth=1.2, label=f"p50 {p50:.1f} {unit}")
    dist.axvline(p99, color="tab:red", linestyle="--", linewidth=1.2, label=f"p99 {p99:.1f} {unit}")
    if ordered[-1] > 20 * percentile(ordered, 0.5):
        # A long tail: log scales keep both the common frames and the outliers readable.
        over_time.set_yscale("log")
        dist.set_yscale("log")
    dist.set_xlabel(f"frame latency ({unit})")
    dist.set_ylabel("frames")
    dist.legend()
    dist.grid(alpha=0.3)

    fig.savefig(out, format=suffix[1:], metadata={"Date": None} if suffix == ".svg" else None)
    plt.close(fig)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("trace", type=Path, help="Chrome trace written with --trace")
    parser.add_argument("-o", "--output", type=Path, required=True, help="image to write (.svg or .png)")
    parser.add_argument("--title", help="figure title (default: the trace's file name)")
    args = parser.parse_args(argv)
    try:
        frames = load_frames(args.trace)
        plot(frames, args.output, args.title or args.trace.name)
    except (PlotError, OSError) as e:
        print(f"plot_latency: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
