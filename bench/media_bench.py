"""What the media benches share: the local RTSP test source, a device folder
for the core (dvrcore with LogPI, rtspcam and tsrecorder), the core started
and stopped under the daemon stand-in, and the table lines of bench/table.py.

A failure ends the run with a message that starts with the bench's name (the
script that was run).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

FPS = 25
SEGMENT_SECONDS = 4


def bench_name():
    return os.path.splitext(os.path.basename(sys.argv[0]))[0]


def wait_until(predicate, timeout, what, step=0.05):
    """predicate's first true value, polled every `step` s; ends the run if none comes within `timeout` s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    sys.exit(f"{bench_name()}: {what} within {timeout} s")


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


def start_source(build, size, work):
    """dvrcore-rtsp-testsrc at FPS with a key frame a second: (the process, the URL of its mount)."""
    out = open(os.path.join(work, f"testsrc-{size}.out"), "w+")
    source = subprocess.Popen([os.path.join(build, "tools", "dvrcore-rtsp-testsrc"), "-r", str(FPS), "-k", str(FPS),
                               "-s", size], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def url():
        out.seek(0)
        line = out.readline()
        if source.poll() is not None:
            sys.exit(f"{bench_name()}: the test source exited: {line}{out.read()}")
        return line.strip() if line.endswith("\n") else None

    return source, wait_until(url, 30, "the test source did not listen")


def stop_source(source):
    source.send_signal(signal.SIGTERM)
    source.wait(10)


def one_camera(url, camera):
    """rtspcam.xml for one camera."""
    return f'<rtspcam url="{url}" cameraId="{camera}" transport="tcp"/>\n'


def many_cameras(url, count):
    """rtspcam.xml for cameras 1..count, all on `url`."""
    return ('<rtspcam transport="tcp">\n' + "".join(f'  <camera id="{i}" url="{url}"/>\n' for i in range(1, count + 1))
            + "</rtspcam>\n")


def make_device(build, folder, rtspcam, tsrecorder):
    """The device folder the core runs in: its binary, the plug-ins, the board id script, core.xml, and
    rtspcam.xml and tsrecorder.xml with the texts given."""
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
        f.write(rtspcam)
    with open(os.path.join(folder, "tsrecorder.xml"), "w") as f:
        f.write(tsrecorder)


def start_daemon(build, folder, mode="w"):
    """The daemon stand-in (-b, as a device runs it) starting ./dvrcore in `folder`; its output goes to
    daemon.out there, opened with `mode`."""
    with open(os.path.join(folder, "daemon.out"), mode) as out:
        return subprocess.Popen([os.path.join(build, "tools", "dvrdaemon"), "-b", "-j", "packets.log",
                                 "-n", "bench-daemon", "-v", "1.0", "./dvrcore"],
                                cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def stop_daemon(daemon, timeout=60):
    """Stops the daemon (and the core) with SIGINT, killing it if it has not ended within `timeout` s; its
    exit status."""
    daemon.send_signal(signal.SIGINT)
    try:
        return daemon.wait(timeout)
    except subprocess.TimeoutExpired:
        daemon.kill()
        return daemon.wait()


def fmt(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:,.2f}" if v < 10 else f"{v:,.1f}"


def print_rows(rows):
    """rows: (figure, ours, better, goal, runs), printed as bench/table.py prints its own (no peer)."""
    header = ("figure", "ours", "peer", "ours/peer", "better", "goal", "runs")
    table = [header] + [(figure, fmt(ours), "-", "-", better, goal, str(n)) for figure, ours, better, goal, n in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) if j == 0 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def write_json(path, prefix, rows, field):
    """The rows' figures as medians in the aggregate form bench/table.py reads, each under `field`."""
    benchmarks = []
    for figure, ours, _, _, n in rows:
        if ours is None:
            continue
        name = prefix + "/" + re.sub(r"[^A-Za-z0-9]+", "_", figure).strip("_")
        benchmarks.append({"name": name + "_median", "run_name": name, "aggregate_name": "median",
                           "repetitions": n, field: ours})
    with open(path, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
