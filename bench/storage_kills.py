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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_bench import FPS, children, make_device, one_camera, print_rows, start_daemon, start_source, \
    stop_source, wait_until, write_json  # noqa: E402

CAMERA = 7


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
    started = time.monotonic()
    daemon = start_daemon(build, folder, "a")
    core = wait_until(lambda: children(daemon.pid), 10, "the core did not start", 0.01)[0]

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

    wait_until(resumed, 30, "recording did not resume", 0.01)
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
        source, url = start_source(build, "640x360", work)
        folder = os.path.join(work, "device")
        make_device(build, folder, one_camera(url, CAMERA),
                    '<tsrecorder folder="recordings" segmentSeconds="4" maxQueued="512"/>\n')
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
            stop_source(source)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    measured = [v for v in lost if v is not None]
    print(f"   lost per kill (s): {' '.join('-' if v is None else f'{v:.2f}' for v in lost)}")
    print(f"   resumed per start (s): {' '.join(f'{v:.2f}' for v in resumes)}")
    print(f"   {count} segments, {bad} with decode complaints; {args.kills - len(measured)} kills with no frame "
          f"recorded before them")
    rows = [
        ("media lost at a kill, worst (s)", max(measured) if measured else None, "lower", "<= 1", len(measured)),
        ("media lost at a kill, median (s)", statistics.median(measured) if measured else None, "lower", "",
         len(measured)),
        ("recording resumed after a start, worst (s)", max(resumes), "lower", "<= 2", len(resumes)),
        ("recording resumed after a start, median (s)", statistics.median(resumes), "lower", "", len(resumes)),
        ("segments that do not decode cleanly", float(bad), "lower", "0", count),
    ]
    print_rows(rows)
    if args.json:
        write_json(args.json, "StorageKills", rows, "value")


if __name__ == "__main__":
    main()
