"""Shared fixtures for system tests: run the real vevuvud binary on loopback and watch its output."""
import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

BINARY = os.environ.get("VEVUVUD_BINARY", str(Path(__file__).resolve().parents[2] / "build" / "service" / "vevuvud"))


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, what="condition"):
    """Polls predicate until it is true; fails naming what (a text, or a function giving one)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout}s waiting for {what() if callable(what) else what}")


def write_config(path: Path, **overrides) -> dict:
    """Writes a configuration that keeps every listener on loopback and on free ports."""
    config = {
        "scp": {"bind_addr": "127.0.0.1", "port": free_port(), "ae_title": "DICOM_ROUTER"},
        "routes": [],
        "queue": {},
        "control": {"bind": "127.0.0.1", "port": free_port()},
    }
    for key, value in overrides.items():
        config[key] = value
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(config, indent=2))
    return config


class Proxy:
    """One running vevuvud process. Its standard output and error are collected line by line."""

    def __init__(self, args, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.setdefault("NO_COLOR", "1")
        # Tests run under whatever started them; a service manager's socket must not leak in.
        full_env.pop("NOTIFY_SOCKET", None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            [BINARY, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            env=full_env,
            cwd=cwd,
        )
        self.stdout_lines = []
        self.stderr_lines = []
        self._new = queue.Queue()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            sink.append(line)
            self._new.put(line)
        stream.close()

    def wait_for_line(self, needle: str, timeout: float = 20.0) -> str:
        """Waits until a line of standard output or error contains needle; returns that line."""
        deadline = time.monotonic() + timeout
        for line in list(self.stdout_lines) + list(self.stderr_lines):
            if needle in line:
                return line
        while time.monotonic() < deadline:
            try:
                line = self._new.get(timeout=0.1)
            except queue.Empty:
                if self.proc.poll() is not None and self._new.empty():
                    break
                continue
            if needle in line:
                return line
        raise AssertionError(
            f"no line containing {needle!r} within {timeout}s\nstdout:\n"
            + "\n".join(self.stdout_lines)
            + "\nstderr:\n"
            + "\n".join(self.stderr_lines)
        )

    def wait(self, timeout: float = 20.0) -> int:
        code = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=5)
        return code

    def stop(self, sig=signal.SIGINT, timeout: float = 20.0) -> int:
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def start_proxy():
    """Starts vevuvud processes; every one still running at the end of the test is killed."""
    started = []

    def start(args, env=None, cwd=None) -> Proxy:
        proxy = Proxy(args, env=env, cwd=cwd)
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        proxy.kill()


def run_to_exit(args, env=None, timeout=20.0):
    """Runs vevuvud to completion; returns (exit status, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.setdefault("NO_COLOR", "1")
    full_env.pop("NOTIFY_SOCKET", None)
    if env:
        full_env.update(env)
    done = subprocess.run([BINARY, *args], capture_output=True, timeout=timeout, env=full_env, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


LISTENING = "DICOM SCP (accept-all) listening"


def launch(start_proxy, data_dir: Path, env=None, **overrides):
    """Writes a configuration into data_dir, starts the proxy in console mode on it and waits until
    the DICOM listener is up. Returns (proxy, config)."""
    config_path = data_dir / "vevuvud.json"
    config = write_config(config_path, **overrides)
    proxy = start_proxy(["--console", str(config_path)], env=env)
    proxy.wait_for_line(LISTENING)
    return proxy, config


def queue_rows(data_dir: Path, columns="sop_instance_uid, route_name, state"):
    import sqlite3

    db = sqlite3.connect(data_dir / "queue.db")
    try:
        return db.execute(f"SELECT {columns} FROM queue_items ORDER BY id").fetchall()
    finally:
        db.close()
