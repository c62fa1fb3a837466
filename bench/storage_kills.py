#!/usr/bin/env python3
"""Power cuts: the core (LogPI, rtspcam recording one camera of the local RTSP
test source, tsrecorder in 4-second segments) under the daemon stand-in is
killed with SIGKILL at K random moments (default 20), each between 0.1 and 4 s
after its recording resumed, and started again on the same recordings; after
the last kill it starts once more (so the last segment left open is recovered)
and stops cleanly. Figures:
  lost      per kill, the media missing before it: the wall clock at the kill
            less the time of the last frame recorded before it (rtspcam stamps
            a frame with its arrival, within 100 ms), as the segments' indexes
            give it once recovered; worst and median over the kills
  resumed   per start, from the core's start until the camera's new segment
            has a frame in it; worst and median
  damaged   segments that ffprobe does not decode without a complaint
Goals: lost <= 1 s, resumed <= 2 s, no damaged segment.

Prints table lines as bench/table.py does (figure, ours, peer, ours/peer,
better, goal, runs); --json PATH also writes them in the aggregate form that
bench/table.py reads.

Usage: storage_kills.py [--build DIR] [--kills K] [--seed S] [--keep] [--json PATH]
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FPS = 25
CAMERA = 7


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    sys.exit(f"storage_kills: {what} within {timeout} s")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def start_source(build, work):
    out = open(os.path.join(work, "testsrc.out"), "w+")
    source = subprocess.Popen([os.path.join(build, "tools", "dvrcore-rtsp-testsrc"), "-r", str(FPS), "-k", str(FPS),
                               "-s", "640x360"], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def url():
        out.seek(0)
        line = out.readline()
        if source.poll() is not None:
            sys.exit(f"storage_kills: the test source exited: {line}{out.read()}")
        return line.strip() if line.endswith("\n") else None

    return source, wait_until(url, 30, "the test source did not listen")


def make_device(build, folder, url):
    os.makedirs(os.path.join(folder, "plugins"))
    os.makedirs(os.path.join(folder, "scripts"))
    shutil.copy(os.path.join(build, "dvrcore"), folder)
    for plugin in ("LogPI", "rtspcam", "tsrecorder"):
        shutil.copy(os.path.join(build, "plugins", plugin + ".so"), os.path.join(folder, "plugins"))
    with open(os.path.join(folder, "scripts", "get_id.sh"), "w") as f:
        f.write("#!/bin/sh\necho bench-board-0001\n")
    os.chmod(os.path.join(folder, "scripts", "get_id.sh"), 0o700)
    with open(os.path.join(folder, "core.xml"), "w") as f:
        f.write('<?xml?>\n<qDVR>\n\t<Memory Throttling="1"/>\n</qDVR>\n')
    with open(os.path.join(folder, "rtspcam.xml"), "w") as f:
        f.write(f'<rtspcam url="{url}" cameraId="{CAMERA}" transport="tcp"/>\n')
    with open(os.path.join(folder, "tsrecorder.xml"), "w") as f:
        f.write('<tsrecorder folder="recordings" segmentSeconds="4" maxQueued="512"/>\n')


def segments(folder):
    where = os.path.join(folder, "recordings", str(CAMERA))
    if not os.path.isdir(where):
        return []
    return sorted(int(m.group(1)) for m in (re.fullmatch(r"seg-(\d+)\.ts", n) for n in os.listdir(where)) if m)


def start(build, folder):
    """The daemon, the core and the seconds until recording resumed (a segment newer than any before, with a frame)."""
    before = segments(folder)
    newest = before[-1] if before else -1
    where = os.path.join(folder, "recordings", str(CAMERA))
    out = open(os.path.join(folder, "daemon.out"), "a")
    started = time.monotonic()
    daemon = subprocess.Popen([os.path.join(build, "tools", "dvrdaemon"), "-b", "-j", "packets.log",
                               "-n", "bench-daemon", "-v", "1.0", "./dvrcore"],
                              cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    core = wait_until(lambda: children(daemon.pid), 10, "the core did not start")[0]

    def resumed():
        for start_ in reversed(segments(folder)):
            if start_ <= newest:
                break
            try:
                if os.path.getsize(os.path.join(where, f"seg-{start_}.ts")) > 1000:
                    return True
            except OSError:
                pass
        return False

    wait_until(resumed, 30, "recording did not resume")
    return daemon, core, time.monotonic() - started


def last_frames(folder):
    """[(start, last frame ms)] of every segment, from its index's "end" line."""
    found = []
    where = os.path.join(folder, "recordings", str(CAMERA))
    for start_ in segments(folder):
        try:
            with open(os.path.join(where, f"seg-{start_}.idx")) as f:
                ends = re.findall(r"^end (\d+) (\d+)$", f.read(), re.M)
        except OSError:
            ends = []
        if ends:
            found.append((start_, int(ends[-1][0])))
    return found


def damaged(folder):
    where = os.path.join(folder, "recordings", str(CAMERA))
    bad = 0
    for start_ in segments(folder):
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                "stream=nb_read_frames", "-of", "default=nw=1:nk=1", f"seg-{start_}.ts"],
                               cwd=where, capture_output=True, text=True)
        bad += probe.returncode != 0 or probe.stderr.strip() != ""
    return bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "default"))
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    if args.kills < 1:
        parser.error("kills >= 1")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="dvrcore-bench-kills-")
    print(f"== power cuts: {args.kills} kills of the recording core (seed {seed}), in {work}", flush=True)
    kills, resumes = [], []
    source = None
    try:
        source, url = start_source(build, work)
        folder = os.path.join(work, "device")
        make_device(build, folder, url)
        for _ in range(args.kills):
            daemon, core, resumed = start(build, folder)
            resumes.append(resumed)
            time.sleep(rng.uniform(0.1, 4.0))
            kills.append(int(time.time() * 1000))
            os.kill(core, signal.SIGKILL)
            daemon.wait(30)
        daemon, core, resumed = start(build, folder)
        resumes.append(resumed)
        daemon.send_signal(signal.SIGINT)
        daemon.wait(60)
        ends = last_frames(folder)
        lost = []
        for kill in kills:
            before = [last for start_, last in ends if start_ <= kill and last <= kill]
            lost.append((kill - max(before)) / 1000 if before else None)
        bad = damaged(folder)
        count = len(segments(folder))
    finally:
        if source is not None:
            source.send_signal(signal.SIGTERM)
            source.wait(10)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    measured = [v for v in lost if v is not None]
    print(f"   lost per kill (s): {' '.join('-' if v is None else f'{v:.2f}' for v in lost)}")
    print(f"   resumed per start (s): {' '.join(f'{v:.2f}' for v in resumes)}")
    print(f"   {count} segments, {bad} with decode complaints; {args.kills - len(measured)} kills with no frame "
          f"recorded before them")
    rows = [
        ("media lost at a kill, worst (s)", max(measured) if measured else None, "<= 1", len(measured)),
        ("media lost at a kill, median (s)", statistics.median(measured) if measured else None, "", len(measured)),
        ("recording resumed after a start, worst (s)", max(resumes), "<= 2", len(resumes)),
        ("recording resumed after a start, median (s)", statistics.median(resumes), "", len(resumes)),
        ("segments that do not decode cleanly", float(bad), "0", count),
    ]
    print_rows(rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"benchmarks": [
                {"name": "StorageKills/" + re.sub(r"[^A-Za-z0-9]+", "_", figure).strip("_") + "_median",
                 "run_name": "StorageKills/" + re.sub(r"[^A-Za-z0-9]+", "_", figure).strip("_"),
                 "aggregate_name": "median", "repetitions": n, "value": ours}
                for figure, ours, _, n in rows if ours is not None]}, f, indent=1)


def fmt(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:,.2f}" if v < 10 else f"{v:,.1f}"


def print_rows(rows):
    header = ("figure", "ours", "peer", "ours/peer", "better", "goal", "runs")
    table = [header] + [(figure, fmt(ours), "-", "-", "lower", goal, str(n)) for figure, ours, goal, n in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) if j == 0 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main()
