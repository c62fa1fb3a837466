#!/usr/bin/env python3
"""The storage budget's figure: N cameras recorded by the core into a folder
with maxBytes set low enough that the recorder deletes as it goes; the peak
usage against the budget, and the time of a deletion pass.

The cameras all pull one mount of dvrcore-rtsp-testsrc (25 fps, a key frame a
second), as in bench/recording.py; the core runs rtspcam and tsrecorder
(4-second segments) under the daemon stand-in. Figures:
  peak      the most the recordings' files took on the disk (allocated
            blocks, sampled every 0.2 s) against the budget; the excess in
            segments per camera (the budget allows one open segment each)
  passes    deletion passes, the segments and bytes they deleted
  pass ms   the time of a pass as the recorder logs it: median and largest

Usage: storage_budget.py [--build DIR] [--cameras 16] [--seconds 600]
                         [--budget BYTES] [--size 640x360] [--keep]
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_bench import FPS, SEGMENT_SECONDS, children, make_device, many_cameras, start_daemon, start_source, \
    stop_daemon, stop_source, wait_until  # noqa: E402

PASS = re.compile(r"storage budget: deleted (\d+) segments \((\d+) bytes\) in ([0-9.]+) ms")


def usage_bytes(folder):
    """What the files under `folder` take on the disk, and the largest segment (.ts with its .idx)."""
    total = largest = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                status = os.lstat(os.path.join(root, name))
            except OSError:
                continue  # deleted meanwhile
            total += status.st_blocks * 512
            if name.endswith(".ts"):
                try:
                    index = os.lstat(os.path.join(root, name[:-3] + ".idx")).st_blocks * 512
                except OSError:
                    index = 0
                largest = max(largest, status.st_blocks * 512 + index)
    return total, largest


def passes_logged(folder):
    found = []
    for name in sorted(os.listdir(folder)):
        if name.startswith("LogPI.log"):
            with open(os.path.join(folder, name), errors="replace") as f:
                for line in f:
                    m = PASS.search(line)
                    if m:
                        found.append((int(m.group(1)), int(m.group(2)), float(m.group(3))))
    return found


def run(build, url, cameras, seconds, budget, folder):
    """Records; returns a dict of the figures."""
    # The recording bench's folder, its tsrecorder.xml given the budget.
    make_device(build, folder, many_cameras(url, cameras),
                f'<tsrecorder folder="recordings" segmentSeconds="{SEGMENT_SECONDS}" '
                f'maxQueued="{max(512, 2 * FPS * cameras)}" maxBytes="{budget}"/>\n')
    recordings = os.path.join(folder, "recordings")
    daemon = start_daemon(build, folder)
    wait_until(lambda: children(daemon.pid), 10, "the core did not start")
    peak = largest = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        total, big = usage_bytes(recordings)
        peak = max(peak, total)
        largest = max(largest, big)
        time.sleep(0.2)
    status = stop_daemon(daemon)
    passes = passes_logged(folder)
    return {"status": status, "peak": peak, "largest": largest, "passes": passes,
            "final": usage_bytes(recordings)[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "default"))
    parser.add_argument("--cameras", type=int, default=16)
    parser.add_argument("--seconds", type=int, default=600, help="the run's length (at least 20)")
    parser.add_argument("--budget", type=int, default=32 << 20, help="maxBytes, bytes (default 32 MiB)")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--keep", action="store_true", help="keep the recordings (the folder is printed)")
    args = parser.parse_args()
    if args.seconds < 20 or not 1 <= args.cameras <= 64 or args.budget < 1 or not re.fullmatch(r"\d+x\d+", args.size):
        parser.error("seconds >= 20, cameras 1..64, budget >= 1, size WxH")
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="dvrcore-bench-storage-")
    mib = 1 << 20
    print(f"== storage budget: {args.cameras} cameras at {args.size}, {args.seconds} s, "
          f"maxBytes {args.budget} ({args.budget / mib:.1f} MiB), in {work}", flush=True)
    try:
        source, url = start_source(build, args.size, work)
        try:
            r = run(build, url, args.cameras, args.seconds, args.budget, os.path.join(work, "core"))
        finally:
            stop_source(source)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    over = max(0, r["peak"] - args.budget)
    per_camera = over / r["largest"] / args.cameras if r["largest"] else 0.0
    times = [ms for _, _, ms in r["passes"]]
    print(f"{'budget MiB':>10}  {'peak MiB':>8}  {'over, segments/camera':>21}  {'at end MiB':>10}  "
          f"{'passes':>6}  {'segments':>8}  {'deleted MiB':>11}  {'pass ms median':>14}  {'pass ms max':>11}")
    print(f"{args.budget / mib:>10.1f}  {r['peak'] / mib:>8.1f}  {per_camera:>21.2f}  {r['final'] / mib:>10.1f}  "
          f"{len(r['passes']):>6}  {sum(n for n, _, _ in r['passes']):>8}  "
          f"{sum(b for _, b, _ in r['passes']) / mib:>11.1f}  "
          f"{(statistics.median(times) if times else 0):>14.2f}  {(max(times) if times else 0):>11.2f}")
    notes = []
    if r["status"] != 0:
        notes.append(f"core exit status {r['status']}")
    if not r["passes"]:
        notes.append("no deletion pass: the run recorded less than the budget (a longer run or a smaller --budget)")
    if per_camera > 1.0:
        notes.append("the peak exceeded the budget by more than one open segment per camera")
    for note in notes:
        print("note: " + note)
    if args.keep:
        print(f"recordings kept in {work}")
    return 1 if r["status"] != 0 or per_camera > 1.0 else 0


if __name__ == "__main__":
    sys.exit(main())
