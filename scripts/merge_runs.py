#!/usr/bin/env python3
"""Merges the --summary-json files of several varek-core instances (the ranks
of one sharded job) into one summary.

    scripts/merge_runs.py out/sum-*.json [-o merged.json]

- frames, tasks, drops and other-shard counts: sums over the ranks;
- p50, p99 and max: read from the merged frame-latency histogram (bucket
  counts added edge by edge), exactly as one run holding every sample would
  report them;
- frames per second: frames over the union of the ranks' run times (wall
  clock, so hosts need synchronised clocks);
- ranks: each rank at most once; a missing rank is reported.

The statistics printout of --timing is not merged: it prints durations rounded
to four digits in changing units, and a standard deviation but no sum of
squares, so counts could be added but sums, means and deviations could not be
rebuilt exactly; its worker labels are core numbers, which repeat on every
host. The summaries carry what merges exactly instead.

Exit status: 0 merged; 2 unusable input (unreadable file, not a summary,
different jobs, a rank given twice).
"""

import argparse
import json
import math
import sys

FORMAT = "varek-run-summary"
SUMS = ("frames", "incomplete", "tasks", "dropped_frames", "dropped_packets", "other_shard_frames",
        "other_shard_packets")


class MergeError(Exception):
    pass


def percentile(buckets, count, max_ns, q):
    """Quantile q of a histogram given as ascending (upper edge, samples)
    pairs: the upper edge of the bucket holding rank ceil(q * count), capped at
    the largest sample, as the program computes it."""
    if count == 0:
        return 0
    rank = int(q * count + 0.999999)
    rank = min(max(rank, 1), count)
    seen = 0
    for edge, n in buckets:
        seen += n
        if seen >= rank:
            return min(edge, max_ns)
    return max_ns


def merge_histograms(hists):
    by_edge = {}
    count = total = top = 0
    for h in hists:
        for edge, n in h["buckets"]:
            by_edge[edge] = by_edge.get(edge, 0) + n
        count += h["count"]
        total += h["sum_ns"]
        top = max(top, h["max_ns"])
    buckets = sorted(by_edge.items())
    if sum(n for _, n in buckets) != count:
        raise MergeError("a histogram's bucket counts do not add up to its count")
    return {"scheme": hists[0]["scheme"] if hists else "", "count": count, "sum_ns": total, "max_ns": top,
            "buckets": [list(b) for b in buckets]}


def union_seconds(intervals):
    """Length of the union of [start, end] intervals (ns), in seconds."""
    covered = 0
    end_so_far = None
    for start, end in sorted(intervals):
        if end_so_far is None or start > end_so_far:
            covered += end - start
            end_so_far = end
        elif end > end_so_far:
            covered += end - end_so_far
            end_so_far = end
    return covered / 1e9


def merge(summaries):
    if not summaries:
        raise MergeError("no summary given")
    for s in summaries:
        if s.get("format") != FORMAT:
            raise MergeError(f"not a varek-core run summary (format {s.get('format')!r})")
    size = summaries[0]["size"]
    job = summaries[0]["job_frames"]
    ranks = {}
    for s in summaries:
        if s["size"] != size or s["job_frames"] != job:
            raise MergeError(f"summaries of different jobs: size {s['size']} / {size}, "
                             f"job_frames {s['job_frames']} / {job}")
        if s["rank"] in ranks:
            raise MergeError(f"rank {s['rank']} given twice")
        ranks[s["rank"]] = s
    merged = {"format": FORMAT + "-merged", "version": 1, "size": size, "job_frames": job,
              "ranks": sorted(ranks), "missing_ranks": [k for k in range(size) if k not in ranks]}
    for key in SUMS:
        merged[key] = sum(s.get(key, 0) for s in summaries)
    hist = merge_histograms([s["latency_histogram"] for s in summaries])
    merged["latency_histogram"] = hist
    merged["p50_ns"] = percentile(hist["buckets"], hist["count"], hist["max_ns"], 0.5)
    merged["p99_ns"] = percentile(hist["buckets"], hist["count"], hist["max_ns"], 0.99)
    merged["max_ns"] = hist["max_ns"]
    merged["mean_ns"] = hist["sum_ns"] / hist["count"] if hist["count"] else 0
    merged["start_unix_ns"] = min(s["start_unix_ns"] for s in summaries)
    merged["end_unix_ns"] = max(s["end_unix_ns"] for s in summaries)
    secs = union_seconds([(s["start_unix_ns"], s["end_unix_ns"]) for s in summaries])
    merged["run_seconds"] = secs
    merged["frames_per_s"] = merged["frames"] / secs if secs > 0 else 0.0
    merged["tasks_per_s"] = merged["tasks"] / secs if secs > 0 else 0.0
    merged["network"] = any(s.get("network", False) for s in summaries)
    merged["per_rank"] = [{"rank": k, "frames": ranks[k]["frames"], "share": ranks[k]["share"],
                           "dropped_frames": ranks[k]["dropped_frames"],
                           "other_shard_frames": ranks[k]["other_shard_frames"]} for k in sorted(ranks)]
    return merged


def summary_line(m):
    line = (f"merged run summary ranks={len(m['ranks'])}/{m['size']} frames={m['frames']} "
            f"job_frames={m['job_frames']} frames_per_s={math.floor(m['frames_per_s'])} p50_ns={m['p50_ns']} "
            f"p99_ns={m['p99_ns']} max_ns={m['max_ns']} dropped_frames={m['dropped_frames']}")
    if m["network"]:
        line += f" dropped_packets={m['dropped_packets']} other_shard_frames={m['other_shard_frames']}"
    if m["missing_ranks"]:
        line += f" missing_ranks={','.join(map(str, m['missing_ranks']))}"
    return line


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("summaries", nargs="+", help="--summary-json files, one per rank")
    ap.add_argument("-o", "--output", help="write the merged summary (JSON) here")
    a = ap.parse_args(argv)
    try:
        docs = []
        for path in a.summaries:
            try:
                with open(path, encoding="utf-8") as f:
                    docs.append(json.load(f))
            except (OSError, ValueError) as e:
                raise MergeError(f"{path}: {e}") from e
        merged = merge(docs)
    except MergeError as e:
        print(f"merge_runs: {e}", file=sys.stderr)
        return 2
    if a.output:
        with open(a.output, "w", encoding="utf-8") as f:
            json.dump(merged, f, indent=2, sort_keys=True)
            f.write("\n")
    print(summary_line(merged))
    if merged["missing_ranks"]:
        print(f"merge_runs: warning: no summary of rank(s) {merged['missing_ranks']}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
