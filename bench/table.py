"""Prints the side-by-side table from the benchmarks' JSON outputs (medians).

Usage: table.py <out.json>...   Google Benchmark's output of each bench program
(aggregates), and memory_load's, which uses the same aggregate form."""
import json
import sys

runs = {}
medians = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"]
            for suffix in ("/iterations:1", "/real_time", "/manual_time"):
                name = name.replace(suffix, "")
            medians[name] = b
            runs[name] = b.get("repetitions", 0)


def value(name, field):
    b = medians.get(name)
    return None if b is None or field not in b else float(b[field])


rows = []


def row(figure, ours, peer, better, goal, n, unit=1.0):
    scale = (lambda v: None if v is None else v / unit)
    rows.append((figure, scale(ours), scale(peer), better, goal, n))


def rate(figure, ours, peer, goal, field="items_per_second", unit=1.0):
    row(figure, value(ours, field), value(peer, field), "higher", goal, runs.get(ours, 0), unit)


def latency(figure, field, goal):
    ours, peer = "FrameLatency/Ours", "FrameLatency/CondvarPeer"
    row(figure, value(ours, field), value(peer, field), "lower", goal, runs.get(ours, 0))


for size, label in ((0, "0 B"), (1024, "1 KiB"), (65536, "64 KiB")):
    rate(f"event fan-out {label} (events/s)", f"FanOut/Ours/{size}", f"FanOut/ZmqPeer/{size}", ">= 1.5")
for size, label in ((1024, "1 KiB"), (65536, "64 KiB")):
    rate(f"  the same, freed blocks not reused, {label}", f"FanOut/OursWithoutReuse/{size}", f"FanOut/ZmqPeer/{size}",
         "")
latency("frame latency p50 (us)", "p50_us", "")
latency("frame latency p99 (us)", "p99_us", "<= 1.2")
latency("frame latency p99.9 (us)", "p999_us", "")
for size, label in ((64, "64 B"), (65536, "64 KiB")):
    rate(f"plug-in to daemon {label} (packets/s)", f"PluginToDaemon/Ours/{size}", f"PluginToDaemon/RawPeer/{size}",
         ">= 0.8")
for size, label in ((64, "64 B"), (16384, "16 KiB")):
    rate(f"daemon to plug-in {label} (packets/s)", f"DaemonToPlugin/Ours/{size}", f"DaemonToPlugin/RawPeer/{size}",
         ">= 0.8")
for op in ("Protect", "Unprotect"):
    for size, label in ((16, "16 B"), (1024, "1 KiB"), (65536, "64 KiB")):
        ours, peer = f"{op}/Ours/{size}", f"{op}/EvpPeer/{size}"
        rate(f"{op.lower()} {label} (events/s)", ours, peer, ">= 0.8")
        rate(f"{op.lower()} {label} (MB/s)", ours, peer, ">= 0.8", "bytes_per_second", 1e6)
rate("log lines (lines/s)", "LogLine/Ours", "LogLine/SpdlogPeer", ">= 1.0")
rate("status write, 16 plug-ins (writes/s)", "StatusWrite/Ours", "StatusWrite/BarePeer", ">= 0.8")
# Absolute figures: the ratio column compares with the goal's bound instead of a peer.
row("idle footprint (MiB resident)", value("IdleFootprint/Ours", "rss_mib"), 4.0, "lower", "<= 1.0 (4 MiB)",
    runs.get("IdleFootprint/Ours", 0))
row("queued memory (growth / payload)", value("QueuedMemory/Ours", "growth_ratio"), 1.0, "lower", "<= 1.05",
    runs.get("QueuedMemory/Ours", 0))


def fmt(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:,.2f}" if v < 10 else f"{v:,.1f}"


header = ("figure", "ours", "peer", "ours/peer", "better", "goal", "runs")
table = [header]
for figure, ours, peer, better, goal, n in rows:
    ratio = "-" if ours is None or not peer else f"{ours / peer:.2f}"
    table.append((figure, fmt(ours), fmt(peer), ratio, better, goal, str(n)))
widths = [max(len(r[i]) for r in table) for i in range(len(header))]
for i, r in enumerate(table):
    print("  ".join(c.ljust(w) if j == 0 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
    if i == 0:
        print("  ".join("-" * w for w in widths))
print("medians of the runs; peers: ZeroMQ inproc PUSH/PULL, mutex + condition variable + deque, send/recv on a")
print("SOCK_SEQPACKET socketpair, OpenSSL EVP AES-128-CBC (getrandom IV, one context, cipher fetched once),")
print("write + rename + directory fsync, spdlog;")
print("idle footprint: VmRSS of dvrcore with LogPI after 5 s (peer column: the 4 MiB bound); queued memory: VmRSS")
print("growth with 10,000 queued 64 KiB frames over their payload bytes (peer column: the payload)")
pss, anon = value("IdleFootprint/Ours", "pss_mib"), value("IdleFootprint/Ours", "anonymous_mib")
if pss is not None and anon is not None:
    print(f"idle footprint, the core's own share: {pss:.2f} MiB proportional (Pss), {anon:.2f} MiB anonymous")
