#!/usr/bin/env python3
"""The main job's figure: N cameras recorded by the core, and by N ffmpeg
segmenters (what a user runs instead), one side after the other, from the same
local RTSP test source; one table.

For each picture size the test source (dvrcore-rtsp-testsrc, 25 fps, a key
frame a second) serves one shared mount, so it encodes once however many
cameras point at it; its own cost is not counted. For each N:
  core    dvrcore under the daemon stand-in (-b, as a device runs it) with
          LogPI, rtspcam (N cameras, all on the mount, over TCP) and tsrecorder
          (4-second segments in recordings/<camera id>/); measured: the dvrcore
          process
  ffmpeg  N processes of
            ffmpeg -rtsp_transport tcp -i URL -c copy -f segment -segment_time 4 out%05d.ts
          each in a folder of its own; measured: all N, summed
Figures, per side:
  CPU     user + system seconds (/proc/PID/stat) from the end of the warm-up to
          the end of the run, per stream-minute: the steady cost of recording
  Pss     proportional set size (/proc/PID/smaps_rollup, so that pages shared
          by the ffmpeg processes count once), summed, per stream, sampled just
          before the stop
  lost    frames missing from the recordings: per camera, 25 x the seconds
          from its first recorded frame to the end of its last, less the
          frames recorded; the core's from tsrecorder.summary, ffmpeg's by ffprobe
          over its segments (packets and their first and last pts)
Ratios are core / ffmpeg. Targets at 16 cameras: CPU <= 0.8x, Pss <= 0.25x,
no frame lost.

Usage: recording.py [--build DIR] [--seconds S] [--warmup S] [--cameras 1,16,64]
                    [--sizes 640x360,1280x720] [--sides core,ffmpeg] [--keep]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_bench import FPS, SEGMENT_SECONDS, children, make_device, many_cameras, one_camera, start_daemon, \
    start_source, stop_daemon, stop_source, wait_until  # noqa: E402

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """user + system time of a process (every thread, ended ones too), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def lost_frames(cameras):
    """cameras: {id: (frames recorded, seconds from its first frame to the end of its last, or None)}
    -> (lost, expected, cameras that recorded nothing) over all"""
    lost = expected = silent = 0
    for frames, span in cameras.values():
        if span is None:
            silent += 1
            continue
        want = int(span * FPS + 0.5)
        expected += want
        lost += max(0, want - frames)
    return lost, expected, silent


def run_window(processes, seconds, warmup):
    """Waits out the warm-up, then the run; returns (CPU seconds in the window, Pss KiB at its end, window seconds)."""
    started = time.monotonic()
    time.sleep(warmup)
    before = [cpu_seconds(p) for p in processes]
    window_start = time.monotonic()
    time.sleep(max(0.0, seconds - (window_start - started)))
    pss = [pss_kib(p) for p in processes]
    after = [cpu_seconds(p) for p in processes]
    window = time.monotonic() - window_start
    if None in before or None in after or None in pss:
        return None, None, window
    return sum(after) - sum(before), sum(pss), window


def record_core(build, url, n, seconds, warmup, folder):
    # Two seconds of every camera's frames may wait for the writer.
    make_device(build, folder, one_camera(url, 1) if n == 1 else many_cameras(url, n),
                f'<tsrecorder folder="recordings" segmentSeconds="{SEGMENT_SECONDS}" '
                f'maxQueued="{max(512, 2 * FPS * n)}"/>\n')
    daemon = start_daemon(build, folder)
    core = wait_until(lambda: children(daemon.pid), 10, "the core did not start")[0]
    cpu, pss, window = run_window([core], seconds, warmup)
    status = stop_daemon(daemon)
    cameras = core_cameras(folder, n)
    notes = [] if status == 0 else [f"core exit status {status}"]
    notes += core_notes(folder)
    return cpu, pss, window, lost_frames(cameras), notes


def summary_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def core_cameras(folder, n):
    """{camera id: (frames recorded, seconds from its first frame to the end of its last)} from
    tsrecorder.summary's segment lines (a segment's duration runs to the end of its last frame)."""
    segments = {}
    pattern = re.compile(r"^segment: (?:(\d+)/)?seg-(\d+)\.ts frames (\d+) duration-ms (\d+)")
    for line in summary_lines(os.path.join(folder, "tsrecorder.summary")):
        m = pattern.match(line)
        if m:
            camera = m.group(1) or "1"  # the flat layout of a one-camera recorder
            segments.setdefault(camera, []).append((int(m.group(2)), int(m.group(3)), int(m.group(4))))
    cameras = {str(i): (0, None) for i in range(1, n + 1)}
    for camera, list_ in segments.items():
        list_.sort()
        first = list_[0][0]
        last = max(start + duration for start, _, duration in list_)
        cameras[camera] = (sum(frames for _, frames, _ in list_), (last - first) / 1000)
    return cameras


def core_notes(folder):
    notes = []
    # rtspcam's dropped frames are left out: the frame in flight at the stop is
    # refused by the stopping core and counted there.
    for name, label, figure in (("rtspcam.summary", "rtspcam", "outages"),
                                ("tsrecorder.summary", "tsrecorder", "frames dropped")):
        for line in summary_lines(os.path.join(folder, name)):
            if line.startswith(figure + ": ") and line.split(": ")[1] != "0":
                notes.append(f"{label} {line}")
    return notes


def record_ffmpeg(url, n, seconds, warmup, folder):
    processes = []
    for i in range(1, n + 1):
        where = os.path.join(folder, f"cam{i}")
        os.makedirs(where)
        log = open(os.path.join(where, "ffmpeg.log"), "w")
        processes.append(subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url, "-c", "copy",
             "-f", "segment", "-segment_time", str(SEGMENT_SECONDS), "out%05d.ts"],
            cwd=where, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))
    cpu, pss, window = run_window([p.pid for p in processes], seconds, warmup)
    for p in processes:
        p.send_signal(signal.SIGINT)
    failed = 0
    for p in processes:
        try:
            failed += p.wait(30) not in (0, 255)  # 255: it stopped at the signal, its segments closed
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            failed += 1
    cameras = {}
    for i in range(1, n + 1):
        cameras[str(i)] = ffmpeg_camera(os.path.join(folder, f"cam{i}"))
    notes = [f"{failed} ffmpeg exited with an error"] if failed else []
    return cpu, pss, window, lost_frames(cameras), notes


def ffmpeg_camera(where):
    """(packets, seconds from the first pts to the last) over the camera's segments, read as one stream."""
    files = sorted(f for f in os.listdir(where) if f.endswith(".ts"))
    if not files:
        return 0, None
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts",
                            "-of", "default=nw=1:nk=1", "concat:" + "|".join(files)],
                           cwd=where, capture_output=True, text=True)
    pts = [int(v) for v in probe.stdout.split() if re.fullmatch(r"-?\d+", v)]
    if not pts:
        return 0, None
    # to the end of the last frame, as tsrecorder's segment durations count
    return len(pts), (max(pts) - min(pts)) / 90000 + 1 / FPS


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "default"))
    parser.add_argument("--seconds", type=int, default=75, help="each side records this long (at least 10)")
    parser.add_argument("--warmup", type=int, default=None,
                        help="CPU is counted after this (default: a sixth of the run, at most 15 s)")
    parser.add_argument("--cameras", default="1,16,64")
    parser.add_argument("--sizes", default="640x360,1280x720")
    parser.add_argument("--sides", default="core,ffmpeg")
    parser.add_argument("--keep", action="store_true", help="keep the recordings (the folder is printed)")
    args = parser.parse_args()
    counts = [int(c) for c in args.cameras.split(",")]
    sizes = args.sizes.split(",")
    sides = args.sides.split(",")
    warmup = args.warmup if args.warmup is not None else min(15, args.seconds // 6)
    if args.seconds < 10 or not 0 <= warmup < args.seconds or not all(1 <= c <= 64 for c in counts) \
            or not all(re.fullmatch(r"\d+x\d+", s) for s in sizes) or not set(sides) <= {"core", "ffmpeg"}:
        parser.error("seconds >= 10, 0 <= warmup < seconds, cameras 1..64, sizes WxH, sides core and/or ffmpeg")
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="dvrcore-bench-recording-")
    print(f"== recording: {','.join(map(str, counts))} cameras at {','.join(sizes)}, {FPS} fps, "
          f"{args.seconds} s per side (CPU after a {warmup} s warm-up), in {work}", flush=True)
    results = []
    try:
        for size in sizes:
            source, url = start_source(build, size, work)
            try:
                for n in counts:
                    row = {"size": size, "n": n}
                    for side in sides:
                        folder = os.path.join(work, f"{size}-{n}-{side}")
                        print(f"   {size} x {n}: {side} ...", end="", flush=True)
                        if side == "core":
                            row[side] = record_core(build, url, n, args.seconds, warmup, folder)
                        else:
                            row[side] = record_ffmpeg(url, n, args.seconds, warmup, folder)
                        print(" done" + "".join(f"; {note}" for note in row[side][4]), flush=True)
                        if not args.keep:
                            shutil.rmtree(folder, ignore_errors=True)
                    results.append(row)
            finally:
                stop_source(source)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print_table(results, sides, args.seconds, warmup)
    if args.keep:
        print(f"recordings kept in {work}")


def print_table(results, sides, seconds, warmup):
    def figures(row, side):
        if side not in row:
            return None, None, None
        cpu, pss, window, (lost, expected, silent), _ = row[side]
        n = row["n"]
        per_minute = None if cpu is None else cpu / (n * window / 60)
        per_stream = None if pss is None else pss / n / 1024
        return per_minute, per_stream, f"{lost}/{expected}" + (f" ({silent} cameras none)" if silent else "")

    print()
    print(f"recording, {seconds} s per side, {FPS} fps; CPU: user+system s per stream-minute after a {warmup} s "
          f"warm-up; Pss: MiB per stream; lost: frames lost / expected (cameras that recorded nothing)")
    header = ("size", "cameras", "CPU core", "CPU ffmpeg", "core/ffmpeg", "Pss core", "Pss ffmpeg", "core/ffmpeg",
              "lost core", "lost ffmpeg")
    table = [header]
    for row in results:
        c_cpu, c_pss, c_lost = figures(row, "core")
        f_cpu, f_pss, f_lost = figures(row, "ffmpeg")
        fmt = (lambda v, d: "-" if v is None else f"{v:.{d}f}")
        table.append((row["size"], str(row["n"]), fmt(c_cpu, 3), fmt(f_cpu, 3), ratio(c_cpu, f_cpu),
                      fmt(c_pss, 2), fmt(f_pss, 2), ratio(c_pss, f_pss), c_lost or "-", f_lost or "-"))
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for r in table:
        print("  ".join(v.ljust(w) if i == 0 else v.rjust(w) for i, (v, w) in enumerate(zip(r, widths))))
    print("targets at 16 cameras: CPU core/ffmpeg <= 0.80, Pss core/ffmpeg <= 0.25, no frame lost")


if __name__ == "__main__":
    main()
