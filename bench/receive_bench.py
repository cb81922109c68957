#!/usr/bin/python3
"""Receive throughput and memory of Vevuvud, side by side with DCMTK's storescp.

storescu sends the same files over one association to each receiver in turn; every receiver
starts fresh on an empty output directory for every run, so each object is written to disk
every time (Vevuvud answers an object it already holds as a duplicate, without writing).

Vevuvud fsyncs each file and its directory before it answers; storescp does not. When a C
compiler is present, two extra rows make the comparison even: storescp with a preloaded shim
that fsyncs each written file and its directory on close, and Vevuvud with fsync turned into a
no-op. The last part reads Vevuvud's peak resident memory while it receives one large object.

Run: /usr/bin/python3 bench/receive_bench.py [--quick] [--help for sizes and counts]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
from dicom_files import EXPLICIT_LE, SECONDARY_CAPTURE, make_dataset, new_uid, write_part10  # noqa: E402

BINARY = Path(os.environ.get("VEVUVUD_BINARY", ROOT / "build" / "service" / "vevuvud"))
AE = "DICOM_ROUTER"
LISTENING = "DICOM SCP (accept-all) listening"
START_TIMEOUT = 20.0
# Debian's DCMTK leaves Nagle's algorithm on unless told otherwise; with it, every small object
# waits on delayed ACKs (about 40 ms each) and the figures measure TCP timers, not receivers.
# Vevuvud turns it off on its own sockets.
NODELAY = "1"
SEND_TIMEOUT = 1800.0

# Built only when a C compiler is found; see the module comment for what each mode is for.
SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <unistd.h>
#ifdef SYNC_ON_CLOSE
/* storescp writes each received object through stdio and answers after fclose. */
int fclose(FILE *f)
{
    static int (*real_fclose)(FILE *);
    if (!real_fclose)
        real_fclose = (int (*)(FILE *))dlsym(RTLD_NEXT, "fclose");
    int fd = fileno(f);
    if (fd < 0 || (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
        return real_fclose(f);
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    fflush(f);
    fsync(fd);
    int result = real_fclose(f);
    if (n > 0 && path[0] == '/') {
        path[n] = 0;
        int dir = open(dirname(path), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return result;
}
#else
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
#endif
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_shims(work):
    """Returns {"sync": path, "nosync": path}, or {} when no C compiler is available."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return {}
    src = work / "shim.c"
    src.write_text(SHIM_SOURCE)
    shims = {}
    for name, flags in (("sync", ["-DSYNC_ON_CLOSE"]), ("nosync", [])):
        out = work / f"shim_{name}.so"
        subprocess.run([cc, "-O2", "-shared", "-fPIC", *flags, "-o", str(out), str(src), "-ldl"],
                       check=True, timeout=60)
        shims[name] = str(out)
    return shims


def make_files(directory, count, size):
    directory.mkdir(parents=True)
    paths = []
    for i in range(count):
        ds = make_dataset(SECONDARY_CAPTURE, new_uid(), EXPLICIT_LE, size)
        paths.append(str(write_part10(directory / f"{i:05d}.dcm", ds)))
    return paths


def vm_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} missing for pid {pid}")


class Receiver:
    """One receiver process on a fresh output directory; a context manager that always stops it."""

    def __init__(self, kind, work, preload=None):
        self.kind, self.port = kind, free_port()
        self.dir = Path(tempfile.mkdtemp(prefix=f"{kind}-", dir=work))
        env = dict(os.environ, NO_COLOR="1", TCP_NODELAY=NODELAY)
        if preload:
            env["LD_PRELOAD"] = preload
        self.log = open(self.dir / "receiver.log", "wb")
        if kind == "vevuvud":
            config = {"scp": {"bind_addr": "127.0.0.1", "port": self.port, "ae_title": AE},
                      "control": {"bind": "127.0.0.1", "port": free_port()}, "routes": []}
            (self.dir / "vevuvud.json").write_text(json.dumps(config))
            cmd = [str(BINARY), "--console", str(self.dir / "vevuvud.json")]
            self.out = self.dir / "staging"
        else:
            self.out = self.dir / "out"
            self.out.mkdir()
            # storescp has no bind option: it listens on every interface; only 127.0.0.1 is used.
            cmd = ["storescp", "-od", str(self.out), "+B", "-pm", "+xa", "-aet", AE, str(self.port)]
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)

    def __enter__(self):
        try:
            self._wait_ready()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            if self.kind == "vevuvud":
                if LISTENING in (self.dir / "receiver.log").read_text(errors="replace"):
                    return
            elif subprocess.run(["echoscu", "-aec", AE, "127.0.0.1", str(self.port)],
                                capture_output=True, timeout=10).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError(f"{self.kind} did not come up:\n" + (self.dir / "receiver.log").read_text(errors="replace"))

    def stored(self):
        """Objects written so far (Vevuvud keeps unfinished files under a temporary prefix)."""
        if self.kind == "vevuvud":
            return len(list(self.out.glob("*.dcm")))
        return sum(1 for p in self.out.iterdir() if p.is_file())

    def __exit__(self, *exc):
        try:
            if self.proc.poll() is None:
                # storescp started from a non-interactive shell may inherit SIGINT ignored.
                self.proc.send_signal(signal.SIGINT if self.kind == "vevuvud" else signal.SIGTERM)
                try:
                    self.proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=10)
        finally:
            self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)


def send(port, files):
    """Sends all files over one association; returns the wall-clock seconds."""
    start = time.monotonic()
    done = subprocess.run(["storescu", "-xe", "-aec", AE, "127.0.0.1", str(port), *files],
                          capture_output=True, timeout=SEND_TIMEOUT, env=dict(os.environ, TCP_NODELAY=NODELAY))
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError(f"storescu failed ({done.returncode}):\n{done.stderr.decode(errors='replace')[-2000:]}")
    return elapsed


def main():
    global BINARY
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--large-count", type=int, default=500)
    parser.add_argument("--large-kib", type=int, default=512)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--big-mib", type=int, default=200, help="size of the one object of the memory test")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smoke run: 20 + 100 objects, 20 MiB, 1 repetition")
    parser.add_argument("--no-shims", action="store_true", help="skip the storescp+fsync and Vevuvud-without-fsync rows")
    parser.add_argument("--workdir", default=None, help="parent of the temporary directory (same disk as the receivers)")
    args = parser.parse_args()
    if args.quick:
        args.large_count, args.small_count, args.big_mib, args.reps = 20, 100, 20, 1
    if not BINARY.exists():
        sys.exit(f"{BINARY} not found: build first (cmake --build build)")

    work = Path(tempfile.mkdtemp(prefix="vevuvud-bench-", dir=args.workdir))
    try:
        # A private copy, so a rebuild during the run cannot swap the binary between runs.
        BINARY = Path(shutil.copy2(BINARY, work / "vevuvud"))
        shims = {} if args.no_shims else build_shims(work)
        variants = [("storescp", "storescp", None), ("vevuvud", "vevuvud", None)]
        if shims:
            variants[1:1] = [("storescp+fsync", "storescp", shims["sync"])]
            variants.append(("vevuvud-no-fsync", "vevuvud", shims["nosync"]))

        workloads = [(f"{args.large_count} x {args.large_kib} KiB", args.large_count, args.large_kib * 1024),
                     (f"{args.small_count} x {args.small_kib} KiB", args.small_count, args.small_kib * 1024)]
        times = {}
        for label, count, size in workloads:
            print(f"generating {label} ...", flush=True)
            files = make_files(work / "in", count, size)
            for rep in range(args.reps):
                # Interleaved, so a slow spell of the disk hits every receiver alike.
                for name, kind, preload in variants:
                    with Receiver(kind, work, preload) as rx:
                        seconds = send(rx.port, files)
                        if rx.stored() != count:
                            raise RuntimeError(f"{name} stored {rx.stored()} of {count} objects")
                    times.setdefault((label, name), []).append(seconds)
                    print(f"  {label:>18}  {name:<17} run {rep + 1}: {seconds:8.3f} s", flush=True)
            shutil.rmtree(work / "in")

        print(f"generating one {args.big_mib} MiB object ...", flush=True)
        big = make_files(work / "in", 1, args.big_mib * 1024 * 1024)
        memory = {}
        for kind in ("vevuvud", "storescp"):
            with Receiver(kind, work) as rx:
                idle = vm_kib(rx.proc.pid, "VmHWM")
                seconds = send(rx.port, big)
                if rx.stored() != 1:
                    raise RuntimeError(f"{kind} did not store the large object")
                memory[kind] = (idle, vm_kib(rx.proc.pid, "VmHWM"), seconds)
        shutil.rmtree(work / "in")

        print("\nReceive time, storescu over one association, median of", args.reps, "run(s), seconds")
        names = [name for name, _, _ in variants]
        print(f"{'workload':>18}  " + "  ".join(f"{n:>16}" for n in names) + "  vevuvud/storescp"
              + ("  vevuvud/storescp+fsync" if shims else ""))
        for label, _, _ in workloads:
            med = {n: statistics.median(times[(label, n)]) for n in names}
            row = f"{label:>18}  " + "  ".join(f"{med[n]:16.3f}" for n in names)
            row += f"  {med['vevuvud'] / med['storescp']:16.2f}"
            if shims:
                row += f"  {med['vevuvud'] / med['storescp+fsync']:22.2f}"
            print(row)
        print("DCMTK tools run with TCP_NODELAY=1 (Nagle off, as Vevuvud does).")
        print("Vevuvud fsyncs each file and its directory before answering; plain storescp does not."
              + (" storescp+fsync does the same through a preloaded fclose; vevuvud-no-fsync has fsync"
                 " made a no-op." if shims else ""))

        print(f"\nPeak resident memory (VmHWM), one {args.big_mib} MiB object")
        print(f"{'receiver':>10}  {'after start':>12}  {'after receive':>14}  {'growth':>10}  {'send time':>10}")
        for kind, (idle, peak, seconds) in memory.items():
            print(f"{kind:>10}  {idle / 1024:9.1f} MiB  {peak / 1024:11.1f} MiB  {(peak - idle) / 1024:7.1f} MiB"
                  f"  {seconds:8.2f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
