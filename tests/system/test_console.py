"""Console mode end to end: start-up lines, the log file, recovery, and the ways start-up fails."""
import datetime
import re
import signal
import sqlite3
from pathlib import Path

from conftest import run_to_exit, write_config

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) \S+: ")
RUNNING = "Vevuvud running (F3\u2013F6 \u2014 routing, store-and-forward, control-plane)"


def log_file(data_dir: Path) -> Path:
    return data_dir / "logs" / f"vevuvud.log.{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}"


def test_console_run_logs_start_up_and_stops_cleanly_on_sigint(tmp_path, start_proxy):
    config_path = tmp_path / "cfg" / "vevuvud.json"
    config = write_config(config_path, routes=[
        {"name": "on", "dest": {"host": "127.0.0.1", "port": 1, "ae_title": "A"}},
        {"name": "off", "enabled": False, "dest": {"host": "127.0.0.1", "port": 2, "ae_title": "B"}},
    ])
    data_dir = config_path.parent

    proxy = start_proxy(["--console", str(config_path)])
    running = proxy.wait_for_line(RUNNING)
    scp = f"127.0.0.1:{config['scp']['port']}"
    control = f"127.0.0.1:{config['control']['port']}"
    assert running.endswith(f"INFO vevuvud::run: {RUNNING} scp={scp} routes=1 control={control}"), running
    assert LINE.match(running), running
    assert (data_dir / "staging").is_dir()
    assert (data_dir / "queue.db").is_file()

    assert proxy.stop(signal.SIGINT) == 0
    assert any(line.endswith("INFO vevuvud::run: Shutdown signal received; stopping Vevuvud") for line in proxy.stdout_lines)
    # No mode flag was given, so the dispatcher lines must not appear.
    assert not any("Service dispatch failed" in line for line in proxy.stderr_lines)

    lines = log_file(data_dir).read_text().splitlines()
    assert lines[0].endswith(f" INFO vevuvud::boot: Loaded configuration path={config_path}"), lines[0]
    assert any(line.endswith(f"INFO vevuvud::run: Queue ready data_dir={data_dir} db={data_dir / 'queue.db'}") for line in lines)
    # The lines logged during shutdown reach the file before the process ends.
    shutdown = next(i for i, line in enumerate(lines) if line.endswith("Shutdown signal received; stopping Vevuvud"))
    assert any(line.endswith("INFO vevuvud_dicom::scp: DICOM SCP shutting down") for line in lines[shutdown:])
    assert all(LINE.match(line) for line in lines), lines
    assert "\x1b" not in log_file(data_dir).read_text()


def test_missing_config_starts_on_defaults_and_sigterm_also_stops(tmp_path, start_proxy):
    config_path = tmp_path / "nowhere" / "vevuvud.json"
    # Without a file the defaults apply, ports included. Should the default DICOM port be taken on
    # this machine, the listener fails on its own and the rest still starts, which is all this
    # test looks at.
    proxy = start_proxy(["--console", str(config_path)])
    proxy.wait_for_line(RUNNING)
    assert proxy.stop(signal.SIGTERM) == 0

    first = log_file(config_path.parent).read_text().splitlines()[0]
    assert " WARN vevuvud::boot: No usable config found; starting with built-in defaults" in first
    assert f"path={config_path} error=failed to read config {config_path}: " in first
    assert "scp=0.0.0.0:11112 routes=0 control=127.0.0.1:8760" in proxy.wait_for_line(RUNNING)


def test_without_mode_flag_the_dispatcher_lines_precede_console_mode(tmp_path, start_proxy):
    config_path = tmp_path / "vevuvud.json"
    write_config(config_path)
    proxy = start_proxy([str(config_path)], env={"NO_COLOR": ""})
    running = proxy.wait_for_line(RUNNING)
    assert proxy.stop() == 0
    assert proxy.stderr_lines[:2] == [
        "Service dispatch failed (running from console?): not started by systemd: NOTIFY_SOCKET is not set",
        "Tip: pass --console for interactive mode.",
    ]
    # NO_COLOR empty means colours on the console, and never in the file.
    assert "\x1b[" in running
    assert "\x1b" not in log_file(tmp_path).read_text()


def test_service_flag_without_a_service_manager_fails(tmp_path):
    code, _, err = run_to_exit(["--service", "--console", str(tmp_path / "x.json")], env={"NOTIFY_SOCKET": ""})
    assert code == 1
    assert err == "Error: not started by systemd: NOTIFY_SOCKET is not set\n", err


def test_start_up_failures_end_with_an_error_report(tmp_path):
    # A file where the staging directory belongs.
    staging_blocked = tmp_path / "a"
    staging_blocked.mkdir()
    write_config(staging_blocked / "vevuvud.json")
    (staging_blocked / "staging").write_text("not a directory")

    # A queue database that is not a database.
    broken_db = tmp_path / "b"
    broken_db.mkdir()
    write_config(broken_db / "vevuvud.json")
    (broken_db / "queue.db").write_bytes(b"this is not sqlite" * 100)

    # A file where the log directory belongs: nothing can be logged, so stop at once.
    logs_blocked = tmp_path / "c"
    logs_blocked.mkdir()
    write_config(logs_blocked / "vevuvud.json")
    (logs_blocked / "logs").write_text("not a directory")

    cases = [
        (staging_blocked, "Error: failed to create staging directory"),
        (broken_db, "Error: failed to open queue database"),
        (logs_blocked, "Error: cannot start logging"),
    ]
    for data_dir, expected in cases:
        code, out, err = run_to_exit(["--console", str(data_dir / "vevuvud.json")])
        assert code == 1, (data_dir, out, err)
        assert err.startswith(expected), err
        assert "Caused by:" in err
        assert RUNNING not in out
    assert (broken_db / "queue.db").read_bytes() == b"this is not sqlite" * 100


def test_restart_requeues_in_flight_items_and_clears_unfinished_staging_files(tmp_path, start_proxy):
    config_path = tmp_path / "vevuvud.json"
    write_config(config_path)
    first = start_proxy(["--console", str(config_path)])
    first.wait_for_line(RUNNING)
    assert first.stop() == 0

    db = sqlite3.connect(tmp_path / "queue.db")
    db.execute(
        "INSERT INTO queue_items (sop_instance_uid, sop_class_uid, staging_path, origin_calling_ae, origin_called_ae,"
        " route_name, dest_key, dest_host, dest_port, dest_ae, resolved_calling_ae, resolved_called_ae, state, attempts)"
        " VALUES ('1.2.3', '1.2.840.10008.5.1.4.1.1.7', 'x.dcm', 'MOD', 'DICOM_ROUTER', 'r', 'A@127.0.0.1:1', '127.0.0.1', 1, 'A',"
        " 'DICOM_ROUTER', 'A', 'FORWARDING', 2)"
    )
    db.commit()
    db.close()
    leftover = tmp_path / "staging" / ".incoming-1.2.3.dcm"
    leftover.write_bytes(b"half a file")
    kept = tmp_path / "staging" / "1.2.3.dcm"
    kept.write_bytes(b"a finished file")

    second = start_proxy(["--console", str(config_path)])
    recovery = second.wait_for_line("Recovery: re-queued in-flight items from a prior run")
    assert recovery.endswith("INFO vevuvud::run: Recovery: re-queued in-flight items from a prior run count=1"), recovery
    second.wait_for_line("Forward failed; will retry within the window")
    assert second.stop() == 0

    # Back in the queue, the row was sent again at once (to a closed port, so it failed once more).
    db = sqlite3.connect(tmp_path / "queue.db")
    assert db.execute("SELECT state, attempts FROM queue_items").fetchall() == [("FAILED", 3)]
    db.close()
    assert not leftover.exists()
    assert kept.read_bytes() == b"a finished file"
