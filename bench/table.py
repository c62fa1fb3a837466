"""Prints the side-by-side table from Google Benchmark's JSON output (medians)."""
import json
import sys

runs = {}
medians = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name = b["run_name"].replace("/iterations:1", "").replace("/real_time", "")
        medians[name] = b
        runs[name] = b.get("repetitions", 0)


def value(name, field):
    b = medians.get(name)
    return None if b is None or field not in b else float(b[field])


rows = []


def rate(figure, ours, peer, goal):
    rows.append((figure, value(ours, "items_per_second"), value(peer, "items_per_second"), "higher", goal,
                 runs.get(ours, 0)))


def latency(figure, field, goal):
    ours, peer = "FrameLatency/Ours", "FrameLatency/CondvarPeer"
    rows.append((figure, value(ours, field), value(peer, field), "lower", goal, runs.get(ours, 0)))


for size, label in ((0, "0 B"), (1024, "1 KiB"), (65536, "64 KiB")):
    rate(f"event fan-out {label} (events/s)", f"FanOut/Ours/{size}", f"FanOut/ZmqPeer/{size}", ">= 1.5")
for size, label in ((1024, "1 KiB"), (65536, "64 KiB")):
    rate(f"  the same, freed blocks not reused, {label}", f"FanOut/OursWithoutReuse/{size}", f"FanOut/ZmqPeer/{size}",
         "")
latency("frame latency p50 (us)", "p50_us", "")
latency("frame latency p99 (us)", "p99_us", "<= 1.2")
latency("frame latency p99.9 (us)", "p999_us", "")
rate("log lines (lines/s)", "LogLine/Ours", "LogLine/SpdlogPeer", ">= 1.0")


def fmt(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:,.1f}"


header = ("figure", "ours", "peer", "ours/peer", "better", "goal", "runs")
table = [header]
for figure, ours, peer, better, goal, n in rows:
    ratio = "-" if ours is None or not peer else f"{ours / peer:.2f}"
    table.append((figure, fmt(ours), fmt(peer), ratio, better, goal, str(n)))
table.append(("plug-in to daemon", "later", "", "", "", ">= 0.8", ""))
widths = [max(len(r[i]) for r in table) for i in range(len(header))]
for i, r in enumerate(table):
    print("  ".join(c.ljust(w) if j == 0 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
    if i == 0:
        print("  ".join("-" * w for w in widths))
print("medians of the runs; peers: ZeroMQ inproc PUSH/PULL, mutex + condition variable + deque, spdlog")
print("plug-in to daemon: measured once the daemon channel has landed")
