#!/usr/bin/python3
"""Forwarding throughput and memory of Vevuvud, side by side with storescu sending directly.

Each Vevuvud run first builds a backlog: Vevuvud starts with its route already pointing at the
port storescp will later use, but with storescp not running and a poll interval so long that
the forward worker's first pass (which runs at start-up) finds an empty queue and no later pass
comes. storescu sends the files, every row stays RECEIVED, and Vevuvud is stopped. Then storescp
starts on a fresh output directory, Vevuvud starts again on the same data directory with a 1 s
poll interval, and the clock runs from that start until every row of queue.db is FORWARDED.
Only the forwarding is timed: the first pass after a restart runs at once.

The same files go, for comparison, from storescu straight to a fresh storescp over one
association. A sample of them (--each-count) also goes with one storescu run per file, which
like Vevuvud opens one association per object but also pays for a process start each time;
a bare storescu start is timed too, so that cost can be taken off.

Vevuvud's forwarding does not fsync the objects, but each queue update is an SQLite commit, which
does. When a C compiler is present, one more row runs the drain with fsync made a no-op, to show
what those commits cost. The last part reads Vevuvud's peak resident memory (VmHWM) while it
forwards one large object.

Run: /usr/bin/python3 bench/forward_bench.py [--quick] [--help for sizes and counts]
"""
import argparse
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import closing
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import receive_bench  # noqa: E402
from receive_bench import (  # noqa: E402
    AE, LISTENING, NODELAY, SEND_TIMEOUT, START_TIMEOUT, Receiver, build_shims, free_port, make_files, send,
    vm_kib,
)

# Long enough that no second pass of the forward worker can come while the backlog is built.
BACKLOG_POLL_SECS = 100000
DRAIN_POLL_SECS = 1
QUEUE_POLL = 0.05
# After the last object is acknowledged, its row may still be on its way to queue.db.
BACKLOG_TIMEOUT = 120.0
DRAIN_TIMEOUT = 1800.0
STOP_TIMEOUT = 60.0
# States a row reaches only when something went wrong; the run is pointless then.
BAD_STATES = ("FAILED", "SENT_UNCONFIRMED", "EXPIRED")
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z\s+(\w+)\s+(\S+): (.*)$")


class Storescp(Receiver):
    """storescp with the receive benchmark's options, on a port chosen in advance: the queued rows
    carry the destination port from the moment they are received, before storescp exists."""

    def __init__(self, work, port):  # not super().__init__: that one picks its own port
        self.kind, self.port = "storescp", port
        self.dir = Path(tempfile.mkdtemp(prefix="storescp-", dir=work))
        self.out = self.dir / "out"
        self.out.mkdir()
        self.log = open(self.dir / "receiver.log", "wb")
        env = dict(os.environ, NO_COLOR="1", TCP_NODELAY=NODELAY)
        # storescp has no bind option: it listens on every interface; only 127.0.0.1 is used.
        cmd = ["storescp", "-od", str(self.out), "+B", "-pm", "+xa", "-aet", AE, str(port)]
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)


class Vevuvud:
    """One Vevuvud process on a data directory that outlives it; a context manager that always
    stops it (SIGINT) and leaves the directory to the caller."""

    def __init__(self, binary, data_dir, dest_port, poll_secs, preload=None):
        self.data_dir = data_dir
        self.port = free_port()
        while self.port == dest_port:
            self.port = free_port()
        config = {"scp": {"bind_addr": "127.0.0.1", "port": self.port, "ae_title": AE},
                  "control": {"bind": "127.0.0.1", "port": free_port()},
                  "routes": [{"name": "bench", "dest": {"host": "127.0.0.1", "port": dest_port, "ae_title": AE}}],
                  "queue": {"poll_interval_secs": poll_secs}}
        (data_dir / "vevuvud.json").write_text(json.dumps(config))
        self.log_path = data_dir / f"vevuvud-{len(list(data_dir.glob('vevuvud-*.log')))}.log"
        self.log = open(self.log_path, "wb")
        env = dict(os.environ, NO_COLOR="1")
        if preload:
            env["LD_PRELOAD"] = preload
        self.started_wall = time.time()
        self.started = time.monotonic()
        self.proc = subprocess.Popen([str(binary), "--console", str(data_dir / "vevuvud.json")], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)

    def __enter__(self):
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while LISTENING not in self.log_text():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("vevuvud did not come up:\n" + self.log_text()[-4000:])
                time.sleep(0.01)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGINT)
                try:
                    self.proc.wait(timeout=STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=10)
        finally:
            self.log.close()

    def log_text(self):
        return self.log_path.read_text(errors="replace")

    def log_times(self, message):
        """Wall-clock times (seconds since the epoch) of this run's INFO lines with this message."""
        times = []
        for line in self.log_text().splitlines():
            m = LOG_LINE.match(line)
            if m and m.group(2) == "INFO" and (m.group(4) == message or m.group(4).startswith(message + " ")):
                stamp = datetime.strptime(m.group(1)[:26], "%Y-%m-%dT%H:%M:%S.%f")
                times.append(stamp.replace(tzinfo=timezone.utc).timestamp())
        return times

    def wait_rows(self, state, count, timeout):
        """Polls queue.db read-only until count rows are in state; returns the monotonic time seen."""
        db = self.data_dir / "queue.db"
        deadline = time.monotonic() + timeout
        while True:
            counts = {}
            if db.exists():
                # A fresh read-only connection each time: it must not hold the writer back, and
                # it is closed before Vevuvud stops, so Vevuvud can tidy its WAL files on exit.
                with closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)) as con:
                    counts = dict(con.execute("SELECT state, COUNT(*) FROM queue_items GROUP BY state"))
            now = time.monotonic()
            if counts.get(state, 0) == count:
                return now
            bad = {s: n for s, n in counts.items() if s in BAD_STATES}
            if bad or self.proc.poll() is not None or now > deadline:
                raise RuntimeError(f"waiting for {count} rows {state}, queue holds {counts}"
                                   + (" (vevuvud exited)" if self.proc.poll() is not None else "")
                                   + ":\n" + self.log_text()[-4000:])
            time.sleep(QUEUE_POLL)


def build_backlog(binary, data_dir, dest_port, files):
    """Leaves len(files) RECEIVED rows and their staged files in data_dir, Vevuvud stopped."""
    with Vevuvud(binary, data_dir, dest_port, BACKLOG_POLL_SECS) as vv:
        # The worker's first pass runs as Vevuvud starts; give it time to find the queue empty,
        # so no object is tried while storescp is down.
        time.sleep(0.2)
        idle = vm_kib(vv.proc.pid, "VmHWM")
        send(vv.port, files)
        vv.wait_rows("RECEIVED", len(files), BACKLOG_TIMEOUT)
    return idle


def drain(binary, work, files, preload=None, measure_memory=False):
    """Times Vevuvud forwarding a backlog of files into a fresh storescp.

    Returns (seconds, details), details holding the log-derived breakdown and, on request,
    VmHWM figures in KiB."""
    data_dir = Path(tempfile.mkdtemp(prefix="vevuvud-", dir=work))
    try:
        dest_port = free_port()
        fresh_idle = build_backlog(binary, data_dir, dest_port, files)
        count = len(files)
        with Storescp(work, dest_port) as rx, Vevuvud(binary, data_dir, dest_port, DRAIN_POLL_SECS, preload) as vv:
            at_ready = vm_kib(vv.proc.pid, "VmHWM") if measure_memory else None
            done = vv.wait_rows("FORWARDED", count, DRAIN_TIMEOUT)
            seconds = done - vv.started
            peak = vm_kib(vv.proc.pid, "VmHWM") if measure_memory else None
            ready = vv.log_times(LISTENING)
            forwarded = vv.log_times("Forwarded")
            started_wall = vv.started_wall
            if rx.stored() != count:
                raise RuntimeError(f"storescp stored {rx.stored()} of {count} forwarded objects")
        left = list((data_dir / "staging").glob("*.dcm"))
        if left:
            raise RuntimeError(f"{len(left)} staged files left after forwarding")
        if len(forwarded) != count or not ready:
            raise RuntimeError(f"log shows {len(forwarded)} 'Forwarded' lines for {count} objects")
        details = {
            "startup": ready[0] - started_wall,
            "first": forwarded[0] - started_wall,
            "per_object": (forwarded[-1] - forwarded[0]) / (count - 1) if count > 1 else float("nan"),
            "fresh_idle": fresh_idle, "at_ready": at_ready, "peak": peak,
        }
        return seconds, details
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def direct(work, files):
    """storescu to a fresh storescp over one association."""
    with Storescp(work, free_port()) as rx:
        seconds = send(rx.port, files)
        if rx.stored() != len(files):
            raise RuntimeError(f"storescp stored {rx.stored()} of {len(files)} objects")
    return seconds


def direct_each(work, files):
    """One storescu run, so one association, per file, to a fresh storescp; seconds per file."""
    with Storescp(work, free_port()) as rx:
        env = dict(os.environ, TCP_NODELAY=NODELAY)
        start = time.monotonic()
        for path in files:
            done = subprocess.run(["storescu", "-xe", "-aec", AE, "127.0.0.1", str(rx.port), path],
                                  capture_output=True, timeout=SEND_TIMEOUT, env=env)
            if done.returncode != 0:
                raise RuntimeError(f"storescu failed ({done.returncode}):\n{done.stderr.decode(errors='replace')[-2000:]}")
        seconds = time.monotonic() - start
        if rx.stored() != len(files):
            raise RuntimeError(f"storescp stored {rx.stored()} of {len(files)} objects")
    return seconds / len(files)


def storescu_start(runs=20):
    """Median seconds for storescu to start and exit without any network: what storescu-each pays
    per file on top of the association itself."""
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(["storescu", "--version"], capture_output=True, timeout=60, check=True)
        times.append(time.monotonic() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--large-count", type=int, default=500)
    parser.add_argument("--large-kib", type=int, default=512)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--big-mib", type=int, default=200, help="size of the one object of the memory test")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--each-count", type=int, default=100,
                        help="files sent with one storescu run each, per workload and repetition (0: skip)")
    parser.add_argument("--quick", action="store_true", help="smoke run: 20 + 100 objects, 20 MiB, 1 repetition")
    parser.add_argument("--no-shims", action="store_true", help="skip the Vevuvud-without-fsync row")
    parser.add_argument("--workdir", default=None, help="parent of the temporary directory (same disk for everyone)")
    args = parser.parse_args()
    if args.quick:
        args.large_count, args.small_count, args.big_mib, args.reps, args.each_count = 20, 100, 20, 1, 20
    if not receive_bench.BINARY.exists():
        sys.exit(f"{receive_bench.BINARY} not found: build first (cmake --build build)")

    work = Path(tempfile.mkdtemp(prefix="vevuvud-fwd-bench-", dir=args.workdir))
    try:
        # A private copy, so a rebuild during the run cannot swap the binary between runs.
        binary = Path(shutil.copy2(receive_bench.BINARY, work / "vevuvud"))
        shims = {} if args.no_shims else build_shims(work)
        variants = [("storescu", lambda files: (direct(work, files), None)),
                    ("vevuvud", lambda files: drain(binary, work, files))]
        if shims:
            variants.append(("vevuvud-no-fsync", lambda files: drain(binary, work, files, shims["nosync"])))
        start_cost = storescu_start() if args.each_count > 0 else None

        workloads = [(f"{args.large_count} x {args.large_kib} KiB", args.large_count, args.large_kib * 1024),
                     (f"{args.small_count} x {args.small_kib} KiB", args.small_count, args.small_kib * 1024)]
        times, breakdown, each = {}, {}, {}
        for label, count, size in workloads:
            print(f"generating {label} ...", flush=True)
            files = make_files(work / "in", count, size)
            for rep in range(args.reps):
                # Interleaved, so a slow spell of the disk hits every sender alike.
                for name, run in variants:
                    seconds, details = run(files)
                    times.setdefault((label, name), []).append(seconds)
                    if details:
                        breakdown.setdefault((label, name), []).append(details)
                    print(f"  {label:>18}  {name:<17} run {rep + 1}: {seconds:8.3f} s", flush=True)
                if args.each_count > 0:
                    # A sample only: every storescu run costs a process start of about 0.1 s.
                    per_file = direct_each(work, files[:args.each_count])
                    each.setdefault(label, []).append(per_file)
                    print(f"  {label:>18}  {'storescu-each':<17} run {rep + 1}: {per_file * 1000:8.2f} ms per file"
                          f" ({min(count, args.each_count)} files)", flush=True)
            shutil.rmtree(work / "in")

        print(f"generating one {args.big_mib} MiB object ...", flush=True)
        big = make_files(work / "in", 1, args.big_mib * 1024 * 1024)
        big_direct = direct(work, big)
        big_seconds, memory = drain(binary, work, big, measure_memory=True)
        shutil.rmtree(work / "in")

        names = [name for name, _ in variants]
        print(f"\nTime to deliver into storescp, median of {args.reps} run(s), seconds")
        print(f"{'workload':>18}  " + "  ".join(f"{n:>16}" for n in names) + f"  {'vevuvud/storescu':>16}"
              + (f"  {'no-fsync/storescu':>17}" if shims else ""))
        for label, _, _ in workloads:
            med = {n: statistics.median(times[(label, n)]) for n in names}
            print(f"{label:>18}  " + "  ".join(f"{med[n]:16.3f}" for n in names)
                  + f"  {med['vevuvud'] / med['storescu']:16.2f}"
                  + (f"  {med['vevuvud-no-fsync'] / med['storescu']:17.2f}" if shims else ""))
        print("storescu: straight to storescp over one association. vevuvud: from its restart on the"
              " backlog until every row is FORWARDED (queue.db polled every 50 ms).")

        print("\nPer object, medians, milliseconds")
        header = f"{'workload':>18}  {'variant':>17}  {'start->ready':>12}  {'start->1st fwd':>14}  {'per object':>10}"
        print(header + f"  {'storescu':>8}" + (f"  {'storescu-each':>13}  {'each-start':>10}" if each else ""))
        for label, count, _ in workloads:
            direct_ms = statistics.median(times[(label, "storescu")]) / count * 1000
            for name in [n for n in names if (label, n) in breakdown]:
                rows = breakdown[(label, name)]
                row = (f"{label:>18}  {name:>17}"
                       f"  {statistics.median(d['startup'] for d in rows) * 1000:12.0f}"
                       f"  {statistics.median(d['first'] for d in rows) * 1000:14.0f}"
                       f"  {statistics.median(d['per_object'] for d in rows) * 1000:10.2f}"
                       f"  {direct_ms:8.2f}")
                if each:
                    each_ms = statistics.median(each[label]) * 1000
                    row += f"  {each_ms:13.2f}  {each_ms - start_cost * 1000:10.2f}"
                print(row)
        print("per object: mean gap between Vevuvud's 'Forwarded' log lines (association, C-STORE, release,"
              " queue updates, removal of the staged file); storescu: its one-association time / count.")
        if each:
            print(f"storescu-each: one storescu run per file on the first {args.each_count} files;"
                  f" each-start: the same less a bare storescu start ({start_cost * 1000:.0f} ms),"
                  " about one association per object.")
        print("DCMTK tools run with TCP_NODELAY=1 (Nagle off, as Vevuvud does)."
              + (" vevuvud-no-fsync: the drain with fsync made a no-op (the queue's SQLite commits)." if shims else ""))

        mib = lambda kib: kib / 1024  # noqa: E731
        print(f"\nPeak resident memory (VmHWM) of Vevuvud, forwarding one {args.big_mib} MiB object")
        print(f"{'fresh start':>12}  {'drain start':>12}  {'after forward':>14}  {'growth':>10}"
              f"  {'drain time':>10}  {'storescu direct':>15}")
        print(f"{mib(memory['fresh_idle']):8.1f} MiB  {mib(memory['at_ready']):8.1f} MiB"
              f"  {mib(memory['peak']):10.1f} MiB  {mib(memory['peak'] - memory['at_ready']):6.1f} MiB"
              f"  {big_seconds:8.2f} s  {big_direct:13.2f} s")
        print("fresh start: the first run, empty queue, before any object; drain start: the restarted"
              " process once it reports listening (its first pass may have begun); growth: after"
              " forward less drain start.")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
