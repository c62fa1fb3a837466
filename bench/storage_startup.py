#!/usr/bin/env python3
"""Start-up of the recorder with many stored segments: the core (LogPI,
rtspcam recording one camera of the local RTSP test source, tsrecorder) is
started on a recordings folder that holds N segments of earlier runs (default
150,000: a week of 4-second segments of one camera, or 16 cameras' ~10 hours
each, as here): first cold without the cameras' catalog files (every index is
read, as after an upgrade), then cold and warm with the catalog files the
previous stop wrote. Cold: the page cache dropped first (echo 3 >
/proc/sys/vm/drop_caches, which needs root); warm: right after, all of it
cached. Figures, each from the core's start:
  read       until tsrecorder logs "recordings read: N segments in T ms" (LogPI.log)
             (the catalog of every stored segment is in memory)
  recording  until the recorded camera's first segment file has a frame in it
The stored segments are fake but valid: one small real MPEG-TS segment copied
under each name (one file each), and an index as tsrecorder writes it ("video",
a key frame line, "end"). The recorded camera (id 99) has none stored, so
recording needs nothing of what is being read.

Prints table lines as bench/table.py does (figure, ours, peer, ours/peer,
better, goal, runs); --json PATH also writes the medians in the aggregate form
that bench/table.py reads.

Usage: storage_startup.py [--build DIR] [--segments N] [--cameras C] [--runs R] [--dir DIR] [--keep] [--json PATH]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_bench import FPS, make_device, one_camera, print_rows, start_daemon, start_source, stop_daemon, \
    stop_source, write_json  # noqa: E402

SEGMENT_MS = 4000
RECORDED_CAMERA = 99
READ_LINE = re.compile(r"recordings read: (\d+) segments in (\d+) ms")


def small_segment(work):
    """A few frames of H.264 in MPEG-TS, as bytes."""
    path = os.path.join(work, "one.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc=size=160x120:rate={FPS}", "-frames:v",
                    "5", "-c:v", "libx264", "-g", str(FPS), "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mpegts", path],
                   check=True)
    with open(path, "rb") as f:
        return f.read()


def make_stored_device(build, folder, url, segments, cameras):
    make_device(build, folder, one_camera(url, RECORDED_CAMERA),
                '<tsrecorder folder="recordings" segmentSeconds="4" maxQueued="512"/>\n')
    ts = small_segment(folder)
    # The stored segments end an hour ago, each camera's back to back.
    per_camera = (segments + cameras - 1) // cameras
    end = int(time.time() * 1000) - 3600 * 1000
    made = 0
    for camera in range(1, cameras + 1):
        where = os.path.join(folder, "recordings", str(camera))
        os.makedirs(where)
        for i in range(min(per_camera, segments - made)):
            start = end - (per_camera - i) * SEGMENT_MS
            with open(os.path.join(where, f"seg-{start}.ts"), "wb") as f:
                f.write(ts)
            with open(os.path.join(where, f"seg-{start}.idx"), "w") as f:
                f.write(f"video 160 120 {FPS * 1000} {camera}\n{start} 0\n"
                        f"end {start + SEGMENT_MS - 1000 // FPS} {SEGMENT_MS * FPS // 1000}\n")
            made += 1
    os.remove(os.path.join(folder, "one.ts"))
    return made


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def start_once(build, folder, timeout):
    """(seconds until the catalog was read, seconds until recording started, segments read, ms it logged)."""
    shutil.rmtree(os.path.join(folder, "recordings", str(RECORDED_CAMERA)), ignore_errors=True)
    out_path = os.path.join(folder, "daemon.out")
    log_path = os.path.join(folder, "LogPI.log")  # the plug-ins' log lines
    if os.path.exists(log_path):
        os.remove(log_path)
    recorded = os.path.join(folder, "recordings", str(RECORDED_CAMERA))
    started = time.monotonic()
    daemon = start_daemon(build, folder)
    read_at = recording_at = None
    match = None
    deadline = started + timeout
    try:
        while time.monotonic() < deadline and (read_at is None or recording_at is None):
            now = time.monotonic()
            if read_at is None and os.path.exists(log_path):
                with open(log_path, errors="replace") as f:
                    match = READ_LINE.search(f.read())
                if match:
                    read_at = now - started
            if recording_at is None and os.path.isdir(recorded):
                for name in os.listdir(recorded):
                    if name.endswith(".ts") and os.path.getsize(os.path.join(recorded, name)) > 1000:
                        recording_at = now - started
                        break
            if daemon.poll() is not None:
                break
            time.sleep(0.01)
    finally:
        stop_daemon(daemon)
    if read_at is None or recording_at is None:
        with open(log_path if os.path.exists(log_path) else out_path, errors="replace") as f:
            tail = f.read()[-2000:]
        sys.exit(f"storage_startup: no {'catalog' if read_at is None else 'recording'} within {timeout} s:\n{tail}")
    return read_at, recording_at, int(match.group(1)), int(match.group(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "default"))
    parser.add_argument("--segments", type=int, default=150000)
    parser.add_argument("--cameras", type=int, default=16, help="cameras the stored segments are spread over")
    parser.add_argument("--runs", type=int, default=3, help="start-ups of each kind")
    parser.add_argument("--dir", default=None, help="where to make the device folder (a disk, not tmpfs, for cold)")
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    if args.segments < 1 or not 1 <= args.cameras <= 64 or args.runs < 1:
        parser.error("segments >= 1, cameras 1..64, runs >= 1")
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="dvrcore-bench-startup-", dir=args.dir)
    print(f"== storage start-up: {args.segments:,} stored segments over {args.cameras} cameras, {args.runs} runs "
          f"cold and warm, in {work}", flush=True)
    figures = {"first": ([], []), "cold": ([], []), "warm": ([], [])}
    counted = set()
    source = None
    try:
        source, url = start_source(build, "640x360", work)
        folder = os.path.join(work, "device")
        t = time.monotonic()
        made = make_stored_device(build, folder, url, args.segments, args.cameras)
        print(f"   {made:,} segments made in {time.monotonic() - t:.0f} s", flush=True)
        can_drop = True
        for run in range(-1, args.runs):
            for kind in (("first",) if run < 0 else ("cold", "warm")):
                if kind in ("first", "cold"):
                    can_drop = drop_caches()
                    if not can_drop:
                        continue
                read_at, recording_at, count, logged = start_once(build, folder, args.timeout)
                counted.add(count)
                figures[kind][0].append(read_at)
                figures[kind][1].append(recording_at)
                print(f"   {'first start' if run < 0 else f'run {run + 1}'} {kind}: read {read_at:.2f} s (logged {logged} ms, {count:,} segments), "
                      f"recording {recording_at:.2f} s", flush=True)
        if not can_drop:
            print("   cold runs left out: the page cache cannot be dropped (root only)")
    finally:
        if source is not None:
            stop_source(source)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if counted != {args.segments}:
        print(f"   warning: the recorder read {sorted(counted)} segments, not {args.segments}")
    rows = []
    for kind in ("first", "cold", "warm"):
        reads, recordings = figures[kind]
        label = "cold, no catalog file" if kind == "first" else kind
        rows.append((f"start-up {args.segments // 1000}k segments {label}: catalog read (s)",
                     statistics.median(reads) if reads else None, "lower", "", len(reads)))
        rows.append((f"start-up {args.segments // 1000}k segments {label}: recording (s)",
                     statistics.median(recordings) if recordings else None, "lower", "<= 2", len(recordings)))
    print_rows(rows)
    if args.json:
        write_json(args.json, "StorageStartup", rows, "seconds")


if __name__ == "__main__":
    main()
