"""Service mode on Linux: systemd's notify protocol, with the test playing systemd."""
import json
import signal
import socket
from pathlib import Path

import pytest



@pytest.fixture
def notify_socket(tmp_path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify.sock"
    sock.bind(str(path))
    sock.settimeout(30)
    yield sock, str(path)
    sock.close()


def program_data(tmp_path) -> Path:
    """A ProgramData of the test's: service mode always uses the default configuration path."""
    config_dir = tmp_path / "pd" / "Zoruredi" / "Vevuvud" / "config"
    config_dir.mkdir(parents=True)
    # Port 0: the system picks free ports.
    (config_dir / "vevuvud.json").write_text(json.dumps(
        {"scp": {"bind_addr": "127.0.0.1", "port": 0}, "control": {"bind": "127.0.0.1", "port": 0}}))
    return config_dir


def wait_for_notification(sock, needle):
    """Reads notifications until one contains needle; returns every one read."""
    seen = []
    while True:
        message = sock.recv(4096).decode()  # times out after the socket's timeout
        seen.append(message)
        if needle in message:
            return seen


@pytest.mark.parametrize("args", [["--service"], [], ["--service", "/elsewhere/ignored.json"]])
def test_service_reports_ready_and_stops_on_sigterm(tmp_path, start_proxy, notify_socket, args):
    sock, path = notify_socket
    config_dir = program_data(tmp_path)
    proxy = start_proxy(args, env={"NOTIFY_SOCKET": path, "ProgramData": str(tmp_path / "pd")})
    wait_for_notification(sock, "READY=1")
    proxy.wait_for_line("Vevuvud running")

    assert proxy.stop(signal.SIGTERM) == 0
    assert any("STOPPING=1" in m for m in wait_for_notification(sock, "STATUS=Stopped (exit code 0)"))
    log = next((config_dir / "logs").iterdir()).read_text()
    assert "INFO vevuvud::windows_service: Windows Service stop requested by SCM" in log
    assert f"Loaded configuration path={config_dir / 'vevuvud.json'}" in log
    assert not any("Service dispatch failed" in line for line in proxy.stderr_lines)


def test_service_whose_run_fails_exits_with_status_one(tmp_path, start_proxy, notify_socket):
    sock, path = notify_socket
    config_dir = program_data(tmp_path)
    (config_dir / "queue.db").write_bytes(b"x" * 4096)
    proxy = start_proxy(["--service"], env={"NOTIFY_SOCKET": path, "ProgramData": str(tmp_path / "pd")})
    seen = wait_for_notification(sock, "STATUS=Stopped (exit code 1)")
    assert any("READY=1" in m for m in seen) and any("STOPPING=1" in m for m in seen)
    assert proxy.wait() == 1
    log = next((config_dir / "logs").iterdir()).read_text()
    assert "ERROR vevuvud::windows_service: Service run failed error=failed to open queue database" in log
