"""DCMTK's storescp as a real destination for tests: one process per instance, on a free loopback
port, writing each received object into its own directory."""
import os
import signal
import socket
import subprocess
from pathlib import Path

from conftest import free_port, wait_until

# Bit-preserving, every transfer syntax DCMTK knows, every SOP class.
STORE_ALL = ("+B", "+xa", "-pm")


class StoreScp:
    def __init__(self, workdir: Path, options=STORE_ALL, ae_title=None, port=None):
        self.ae_title = ae_title
        self.port = port or free_port()
        self.out = workdir / f"storescp-{ae_title or 'any'}-{self.port}"
        self.out.mkdir(parents=True)
        self.log_path = self.out.with_suffix(".log")
        title = ["-aet", ae_title] if ae_title else []
        with open(self.log_path, "wb") as log:
            # TCP_NODELAY: without it each small exchange waits for a delayed acknowledgement.
            self.proc = subprocess.Popen(
                ["storescp", "-v", *title, "-od", str(self.out), "-dhl", "-ta", "10", "-td", "10", *options, str(self.port)],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env={**os.environ, "TCP_NODELAY": "1"},
            )
        wait_until(self._listening, timeout=10, what=lambda: f"storescp listening on {self.port}:\n{self.log()}")

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"storescp exited with {self.proc.returncode}:\n{self.log()}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, needle, timeout=10):
        wait_until(lambda: needle in self.log(), timeout=timeout, what=lambda: f"storescp log line {needle!r}:\n{self.log()}")

    def stored(self, sop_instance) -> Path:
        """The file storescp wrote for this instance (named <modality>.<instance UID>)."""
        found = list(self.out.glob(f"*.{sop_instance}"))
        assert len(found) == 1, f"expected one stored file for {sop_instance}, found {found}\n{self.log()}"
        return found[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
