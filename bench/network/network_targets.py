#!/usr/bin/python3
"""Network path against a plain recvmmsg reader, same sender, same paced rates.

For every rate, the peer (bench/network/plain_reader: receives and counts) and
the whole program (varek-core on a network graph) each take FRAMES frames from
tools/trafficgen over loopback. Printed as Markdown tables:

  rates   lossless or not, CPU per packet (process rusage / packets sent),
          frame latency p50/p99 from the first packet (run summary p50_ns,
          p99_ns) and from the last packet to completion (last_packet_*)
  idle    CPU of the program over IDLE seconds without traffic
  flood   RATE for SECONDS: the run ends, and packets sent = packets in
          completed frames + packets counted as dropped, from the run summary

  bench/network/network_targets.py BUILD_DIR rates [--graph G] [--frames N] [--custom] RATE...
  bench/network/network_targets.py BUILD_DIR idle [--seconds 10] [--custom]
  bench/network/network_targets.py BUILD_DIR flood --rate R [--seconds 5] [--custom]
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def graph_file(path, port, buffer_depth):
    g = json.load(open(path))
    g["network_config"]["start_port"] = port
    g["network_config"]["buffer_depth"] = buffer_depth
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(g, f)
    f.close()
    return f.name, g["network_config"]


def cpu_of(ru):
    return ru.ru_utime + ru.ru_stime


def wait_child(p, limit_s):
    """Waits for p (killed after limit_s); returns (status, rusage)."""
    end = time.time() + limit_s
    while time.time() < end:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = status
            return status, ru
        time.sleep(0.02)
    p.kill()
    pid, status, ru = os.wait4(p.pid, 0)
    p.returncode = status
    return -1, ru


def send(build, port, nc, frames, rate, first_frame=0):
    out = subprocess.run([f"{build}/tools/trafficgen", "--port", str(port), "--ports", str(nc["num_sockets"]),
                          "--packet-size", str(nc["packet_length"]), "--frame-packets", str(nc["frame_packets"]),
                          "--frames", str(frames), "--rate", str(rate), "--first-frame", str(first_frame)],
                         capture_output=True, text=True)
    m = re.search(r"sent (\d+) packets", out.stdout)
    return int(m.group(1)) if m else 0


def run_peer(build, nc, frames, rate):
    port = random.randint(30000, 60000)
    total = frames * nc["frame_packets"]
    p = subprocess.Popen([f"{build}/bench/plain_reader", "--port", str(port), "--ports", str(nc["num_sockets"]),
                          "--packet-size", str(nc["packet_length"]), "--packets", str(total), "--idle-ms", "1000"],
                         stdout=subprocess.PIPE, text=True)
    p.stdout.readline()  # ready
    sent = send(build, port, nc, frames, rate)
    status, ru = wait_child(p, 60)
    line = p.stdout.read()
    m = re.search(r"received=(\d+) kernel_drops=(\d+)", line)
    received = int(m.group(1)) if m else 0
    return {"sent": sent, "received": received, "lossless": received == sent == total,
            "cpu_per_packet_us": cpu_of(ru) / max(sent, 1) * 1e6}


def summary_of(log):
    text = re.sub(r"\x1b\[[0-9;]*m", "", log)
    out = {}
    for l in text.splitlines():
        if "run summary" in l or "network summary" in l:
            out.update({k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", l)})
    return out


def run_program(build, graph, nc, frames, rate, custom, max_runtime=None, slots=64):
    port = random.randint(30000, 60000)
    path, nc = graph_file(graph, port, nc["buffer_depth"])
    args = [f"{build}/core/varek-core", "--json", path, "--dylib", f"{build}/bridge/libvarek_bridge.so",
            "--slots", str(slots), "--max-frames", str(frames)]
    if custom:
        args.append("--custom")
    if max_runtime:
        args += ["--max-runtime", str(max_runtime)]
    log = tempfile.NamedTemporaryFile("w+", delete=False)
    p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(400):
        if "bound UDP sockets" in open(log.name).read():
            break
        time.sleep(0.02)
    sent = send(build, port, nc, frames, rate) if rate is not None else 0
    status, ru = wait_child(p, (max_runtime or 30) + 30)
    text = open(log.name).read()
    os.unlink(log.name)
    os.unlink(path)
    s = summary_of(text)
    s["sent"] = sent
    s["status"] = status
    s["cpu_s"] = cpu_of(ru)
    s["log_lines"] = text.count("\n")
    s["drop_warnings"] = len(re.findall(r"frame dropped|channel full", text))
    s["lossless"] = (status == 0 and s.get("frames") == frames and s.get("dropped_frames", 1) == 0 and
                     s.get("dropped_packets", 1) == 0 and s.get("missing_packets", 1) == 0)
    s["cpu_per_packet_us"] = s["cpu_s"] / max(sent, 1) * 1e6
    return s


def us(ns):
    return f"{ns / 1000:.1f}" if ns is not None else "-"


def cmd_rates(a):
    g = json.load(open(a.graph))
    nc = g["network_config"]
    nc["buffer_depth"] = a.buffer_depth
    frames = a.frames
    print(f"graph {os.path.relpath(a.graph, ROOT)}, {nc['frame_packets']} packets of {nc['packet_length']} B per "
          f"frame, {frames} frames per run, buffer_depth {a.buffer_depth}, 64 slots, "
          f"{'--custom' if a.custom else 'pool'}")
    print()
    print("| packets/s | peer lossless | program lossless | peer CPU/packet µs | program CPU/packet µs | ratio | "
          "p50 µs | p99 µs | last-packet p50 µs | last-packet p99 µs |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for rate in a.rates:
        peer = run_peer(a.build, nc, frames, rate)
        # A run that lost datagrams would wait for frames that never end.
        limit = frames * nc["frame_packets"] // rate + 5
        prog = run_program(a.build, a.graph, nc, frames, rate, a.custom, max_runtime=limit)
        ratio = prog["cpu_per_packet_us"] / peer["cpu_per_packet_us"] if peer["cpu_per_packet_us"] else 0
        print(f"| {rate} | {'yes' if peer['lossless'] else 'no (%d/%d)' % (peer['received'], peer['sent'])} | "
              f"{'yes' if prog['lossless'] else 'no (%s frames, %s dropped, %s lost)' % (prog.get('frames'), prog.get('dropped_frames'), prog.get('dropped_packets'))} | "
              f"{peer['cpu_per_packet_us']:.2f} | {prog['cpu_per_packet_us']:.2f} | {ratio:.1f} | "
              f"{us(prog.get('p50_ns'))} | {us(prog.get('p99_ns'))} | {us(prog.get('last_packet_p50_ns'))} | "
              f"{us(prog.get('last_packet_p99_ns'))} |", flush=True)


def cmd_idle(a):
    g = json.load(open(a.graph))
    nc = g["network_config"]
    # Start-up and shutdown cost the same in both runs: the difference is idle time.
    short = run_program(a.build, a.graph, nc, 1000, None, a.custom, max_runtime=2)
    long = run_program(a.build, a.graph, nc, 1000, None, a.custom, max_runtime=2 + a.seconds)
    idle = long["cpu_s"] - short["cpu_s"]
    print(f"idle {a.seconds} s ({'--custom' if a.custom else 'pool'}): CPU {short['cpu_s']:.3f} s for a 2 s run, "
          f"{long['cpu_s']:.3f} s for a {2 + a.seconds} s run: {100 * idle / a.seconds:.2f} % of a core while idle")


def cmd_flood(a):
    g = json.load(open(a.graph))
    nc = g["network_config"]
    nc["buffer_depth"] = a.buffer_depth
    fp = nc["frame_packets"]
    frames = a.rate * a.seconds // fp
    s = run_program(a.build, a.graph, nc, frames, a.rate, a.custom, max_runtime=a.seconds + 10)
    done = s.get("frames", 0) - s.get("dropped_frames", 0)
    in_frames = done * fp - s.get("missing_packets", 0)
    accounted = in_frames + s.get("dropped_packets", 0)
    print(f"flood {a.rate} packets/s for {a.seconds} s ({'--custom' if a.custom else 'pool'}): exit {s['status']}, "
          f"sent {s['sent']}, frames {s.get('frames')} (dropped {s.get('dropped_frames')}), packets in completed "
          f"frames {in_frames}, dropped packets {s.get('dropped_packets')}, accounted {accounted} "
          f"({'exact' if accounted == s['sent'] else 'off by %d' % (s['sent'] - accounted)}), "
          f"log lines {s['log_lines']} (drop warnings {s['drop_warnings']}), CPU {s['cpu_s']:.2f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("rates", "idle", "flood"):
        p = sub.add_parser(name)
        p.add_argument("--graph", default=os.path.join(ROOT, "examples/network/udp_frames.json"))
        p.add_argument("--custom", action="store_true")
        p.add_argument("--buffer-depth", type=int, default=256)
        if name == "rates":
            p.add_argument("--frames", type=int, default=10000)
            p.add_argument("rates", type=int, nargs="+")
        elif name == "idle":
            p.add_argument("--seconds", type=int, default=10)
        else:
            p.add_argument("--rate", type=int, required=True)
            p.add_argument("--seconds", type=int, default=5)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    {"rates": cmd_rates, "idle": cmd_idle, "flood": cmd_flood}[a.cmd](a)


if __name__ == "__main__":
    main()
