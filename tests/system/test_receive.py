"""The DICOM receiver end to end: real senders (storescu, echoscu and a raw upper-layer client)
against the real binary; staged files, answers, queue rows and log lines checked."""
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import launch, queue_rows, wait_until
from dicom_files import dataset_bytes, make_dataset, new_uid, write_part10
from dicom_ul import (
    CT_IMAGE, EXPLICIT_BE, EXPLICIT_LE, HTJ2K, IMPLICIT_LE, JPEG_BASELINE, PRIVATE_SOP_CLASS, SECONDARY_CAPTURE,
    VERIFICATION, Association, AssociationRejected, ConnectionClosed, command_set, store_command,
)

ROUTES = [
    {"name": "archive", "dest": {"host": "127.0.0.1", "port": 1, "ae_title": "ARCHIVE"}},
    {"name": "viewer", "dest": {"host": "127.0.0.1", "port": 2, "ae_title": "VIEWER"},
     "calling_ae_mode": "preserve", "called_ae_mode": "preserve"},
]
STORESCU_FLAG = {IMPLICIT_LE: "-xi", EXPLICIT_LE: "-xe", EXPLICIT_BE: "-xb", JPEG_BASELINE: "-xy"}



def storescu(port, files, *args, calling="MODALITY", called="DICOM_ROUTER"):
    return subprocess.run(["storescu", "-aet", calling, "-aec", called, *args, "127.0.0.1", str(port), *map(str, files)],
                          capture_output=True, text=True, timeout=60)


def staged_file(data_dir: Path, uid: str) -> Path:
    return data_dir / "staging" / f"{uid}.dcm"


def meta_transfer_syntax(path: Path) -> str:
    import pydicom
    return str(pydicom.dcmread(path, stop_before_pixels=True).file_meta.TransferSyntaxUID)


def test_objects_in_every_transfer_syntax_are_staged_verbatim_and_queued_per_route(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path, routes=ROUTES)
    port = config["scp"]["port"]
    sent = {}

    # What storescu can send: each file in its own syntax, proposed as such.
    for ts, flag in STORESCU_FLAG.items():
        uid = new_uid()
        path = tmp_path / "sent" / f"{uid}.dcm"
        path.parent.mkdir(exist_ok=True)
        write_part10(path, make_dataset(CT_IMAGE, uid, ts, size_bytes=40000))
        done = storescu(port, [path], flag)
        assert done.returncode == 0, done.stderr
        sent[uid] = (path, ts, CT_IMAGE)

    # What it cannot: a syntax DCMTK 3.6.7 does not know, and a private SOP class.
    for sop_class, ts in ((SECONDARY_CAPTURE, HTJ2K), (PRIVATE_SOP_CLASS, EXPLICIT_LE)):
        uid = new_uid()
        path = tmp_path / "sent" / f"{uid}.dcm"
        write_part10(path, make_dataset(sop_class, uid, ts, size_bytes=40000))
        with Association.request("127.0.0.1", port, calling_ae="MODALITY", called_ae="PROXY_ALIAS",
                                 contexts=[(1, sop_class, [ts])]) as assoc:
            assert assoc.accepted == {1: ts}
            response = assoc.c_store(1, sop_class, uid, dataset_bytes(path))
            assert response.status == 0
            assert response.ui(0x1000) == uid
            assoc.release()
        sent[uid] = (path, ts, sop_class)

    for uid, (path, ts, sop_class) in sent.items():
        staged = staged_file(tmp_path, uid)
        assert staged.is_file(), uid
        assert dataset_bytes(staged) == dataset_bytes(path), f"data set of {ts} changed on the way"
        assert meta_transfer_syntax(staged) == ts

    wait_until(lambda: len(queue_rows(tmp_path)) == 2 * len(sent), what="two queue rows per object")
    rows = queue_rows(tmp_path, "sop_instance_uid, sop_class_uid, route_name, dest_key, state, resolved_calling_ae, "
                                "resolved_called_ae, staging_path")
    by_object = {}
    for row in rows:
        by_object.setdefault(row[0], []).append(row[1:])
    for uid, (path, ts, sop_class) in sent.items():
        archive, viewer = by_object[uid]
        assert archive[:4] == (sop_class, "archive", "ARCHIVE@127.0.0.1:1", "RECEIVED")
        assert archive[4:6] == ("DICOM_ROUTER", "ARCHIVE")
        assert viewer[1:3] == ("viewer", "VIEWER@127.0.0.1:2")
        called = "PROXY_ALIAS" if ts in (HTJ2K,) or sop_class == PRIVATE_SOP_CLASS else "DICOM_ROUTER"
        assert viewer[4:6] == ("MODALITY", called)
        assert archive[6] == str(staged_file(tmp_path, uid))
    assert not [p for p in (tmp_path / "staging").iterdir() if p.name.startswith(".")], "temporary files left behind"


def test_deflate_is_refused_and_the_proposers_order_decides(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path)
    deflate = "1.2.840.10008.1.2.1.99"
    contexts = [
        (1, CT_IMAGE, [deflate]),
        (3, CT_IMAGE, [deflate, EXPLICIT_BE, IMPLICIT_LE]),
        (5, CT_IMAGE, ["1.2.3.4.5.6", JPEG_BASELINE, EXPLICIT_LE]),
    ]
    with Association.request("127.0.0.1", config["scp"]["port"], contexts=contexts) as assoc:
        assert assoc.results[1] == 4  # transfer syntaxes not supported
        assert assoc.accepted == {3: EXPLICIT_BE, 5: JPEG_BASELINE}
        assoc.release()


def test_echo_answers_with_the_request_message_id_and_ignores_the_called_title(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path)
    with Association.request("127.0.0.1", config["scp"]["port"], calling_ae="WS1", called_ae="WHATEVER") as assoc:
        pc = 1
        assoc.send_pdata([(pc, True, True, command_set({0x0002: VERIFICATION, 0x0100: 0x0030, 0x0110: 7, 0x0800: 0x0101}))])
        response = assoc.read_dimse_response()
        assert (response.command_field, response.us(0x0120), response.status, response.ui(0x0002)) == (0x8030, 7, 0, VERIFICATION)
        assoc.release()
    line = proxy.wait_for_line("association established")
    assert line.endswith("INFO vevuvud_dicom::scp: association established calling_ae=WS1 called_ae=WHATEVER")

    done = subprocess.run(["echoscu", "-aet", "WS2", "127.0.0.1", str(config["scp"]["port"])], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr


def test_messages_fragmented_across_pdus_are_reassembled(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path, routes=ROUTES[:1])
    port = config["scp"]["port"]
    with Association.request("127.0.0.1", port, contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        # A command split over two PDUs, then its data set.
        uid_a = new_uid()
        data_a = dataset_bytes_of(tmp_path, uid_a)
        command = store_command(CT_IMAGE, uid_a, message_id=11)
        assoc.send_pdata([(1, True, False, command[:20])])
        assoc.send_pdata([(1, True, True, command[20:])])
        assoc.send_pdata([(1, False, True, data_a)])
        response = assoc.read_dimse_response()
        assert (response.status, response.us(0x0120), response.ui(0x1000)) == (0, 11, uid_a)

        # A whole command and the first part of its data set in one PDU, the rest in the next.
        uid_b = new_uid()
        data_b = dataset_bytes_of(tmp_path, uid_b)
        assoc.send_pdata([(1, True, True, store_command(CT_IMAGE, uid_b, message_id=12)), (1, False, False, data_b[:1000])])
        assoc.send_pdata([(1, False, True, data_b[1000:])])
        response = assoc.read_dimse_response()
        assert (response.status, response.us(0x0120)) == (0, 12)

        # Command and complete data set in one PDU.
        uid_c = new_uid()
        data_c = dataset_bytes_of(tmp_path, uid_c)
        assoc.send_pdata([(1, True, True, store_command(CT_IMAGE, uid_c, message_id=13)), (1, False, True, data_c)])
        assert assoc.read_dimse_response().status == 0
        assoc.release()

    for uid, data in ((uid_a, data_a), (uid_b, data_b), (uid_c, data_c)):
        assert dataset_bytes(staged_file(tmp_path, uid)) == data
    wait_until(lambda: len(queue_rows(tmp_path)) == 3, what="three queue rows")


def settled_counts(pid, quiet=0.5, timeout=10.0):
    """Thread and descriptor counts of the process once they have stopped changing (the control
    plane starts its worker threads a moment after the listeners are up)."""
    def counts():
        return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))
    deadline = time.monotonic() + timeout
    last, since = counts(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = counts()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
    return last


def dataset_bytes_of(tmp_path, uid, size=3000, ts=EXPLICIT_LE):
    path = tmp_path / "src" / f"{uid}.dcm"
    path.parent.mkdir(exist_ok=True)
    write_part10(path, make_dataset(CT_IMAGE, uid, ts, size_bytes=size))
    return dataset_bytes(path)


def test_unsupported_commands_abort_and_bad_input_leave_the_receiver_healthy(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path, routes=ROUTES[:1])
    port = config["scp"]["port"]
    pid = proxy.proc.pid
    baseline_threads, baseline_fds = settled_counts(pid)

    # C-FIND: warned about and not answered; the association goes on.
    with Association.request("127.0.0.1", port, contexts=[(1, VERIFICATION, [IMPLICIT_LE]),
                                                          (3, "1.2.840.10008.5.1.4.1.2.2.1", [IMPLICIT_LE])]) as assoc:
        assoc.send_pdata([(3, True, True, command_set({0x0002: "1.2.840.10008.5.1.4.1.2.2.1", 0x0100: 0x0020,
                                                      0x0110: 5, 0x0800: 0x0000}))])
        assoc.send_pdata([(3, False, True, b"\x10\x00\x10\x00\x00\x00\x00\x00")])
        assert assoc.c_echo(message_id=6) == 0
        assoc.release()
    assert proxy.wait_for_line("unsupported DIMSE command").endswith(
        "WARN vevuvud_dicom::scp: unsupported DIMSE command command=Some(32)")

    # Abort in the middle of a data set: nothing staged, nothing queued, no temporary file kept.
    uid = new_uid()
    data = dataset_bytes_of(tmp_path, uid, size=100000)
    with Association.request("127.0.0.1", port, contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        assoc.send_pdata([(1, True, True, store_command(CT_IMAGE, uid)), (1, False, False, data[:16000])])
        assoc.send_pdata([(1, False, False, data[16000:32000])])
        assoc.abort()
    assert proxy.wait_for_line("association aborted while reading data").endswith(
        "WARN vevuvud_dicom::scp: association aborted while reading data source=ServiceUser")

    # A PDU longer than the 16384 bytes the receiver announced.
    with Association.request("127.0.0.1", port, contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        assoc.send_pdata([(1, True, True, store_command(CT_IMAGE, new_uid()))])
        assoc.send_pdata([(1, False, True, bytes(16400))])
        with pytest.raises(Exception):
            assoc.read_dimse_response(timeout=10)
    assert "Illegal PDU Length" in proxy.wait_for_line("association handling failed")

    # A peer that closes in the middle of a PDU, and one that sends garbage before any association.
    with Association.request("127.0.0.1", port, contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        assoc.send_raw(b"\x04\x00\x00\x00\x10\x00\x00\x00")
    with Association.connect("127.0.0.1", port) as raw:
        raw.send_raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        with pytest.raises(ConnectionClosed):
            raw.recv_pdu(timeout=10)
    with Association.connect("127.0.0.1", port) as raw:
        raw.send_raw(b"\x01\x00\xff\xff\xff\xff" + bytes(64))  # an association request claiming 4 GiB

    # Still receiving; every thread and descriptor of the bad connections is gone again.
    good = new_uid()
    with Association.request("127.0.0.1", port, contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        assert assoc.c_store(1, CT_IMAGE, good, dataset_bytes_of(tmp_path, good)).status == 0
        assoc.release()
    wait_until(lambda: len(os.listdir(f"/proc/{pid}/task")) <= baseline_threads, timeout=15, what="threads to end")
    wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= baseline_fds, timeout=15, what="descriptors to close")
    assert not staged_file(tmp_path, uid).exists()
    assert sorted(p.name for p in (tmp_path / "staging").iterdir()) == [f"{good}.dcm"]
    wait_until(lambda: [r[0] for r in queue_rows(tmp_path)] == [good], what="one row, for the good object")
    assert proxy.proc.poll() is None


def test_twenty_associations_at_once_and_the_twenty_first_is_closed(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path)
    port = config["scp"]["port"]
    held = []
    try:
        for i in range(20):
            held.append(Association.request("127.0.0.1", port, calling_ae=f"SENDER{i}"))
        with pytest.raises(ConnectionClosed):
            Association.request("127.0.0.1", port, calling_ae="ONE_TOO_MANY")
        assert "rejecting association: max concurrent reached peer=127.0.0.1:" in proxy.wait_for_line("max concurrent")
        assert all(a.c_echo() == 0 for a in held)
        held.pop().release()
        # The freed slot is given to the next caller (the count drops as the handler returns).
        deadline = time.monotonic() + 10
        while True:
            try:
                with Association.request("127.0.0.1", port, calling_ae="NEXT") as assoc:
                    assert assoc.c_echo() == 0
                    assoc.release()
                break
            except ConnectionClosed:
                assert time.monotonic() < deadline, "slot never freed"
                time.sleep(0.1)
    finally:
        for a in held:
            a.close()


def test_twenty_storescu_senders_in_parallel(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path, routes=ROUTES[:1])
    files = []
    for i in range(20):
        uid = new_uid()
        path = tmp_path / "sent" / f"{uid}.dcm"
        path.parent.mkdir(exist_ok=True)
        write_part10(path, make_dataset(CT_IMAGE, uid, EXPLICIT_LE, size_bytes=200000))
        files.append((uid, path))
    results = [None] * len(files)

    def send(i, path):
        results[i] = storescu(config["scp"]["port"], [path], "-xe", calling=f"MOD{i}")

    threads = [threading.Thread(target=send, args=(i, p)) for i, (_, p) in enumerate(files)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert all(r is not None and r.returncode == 0 for r in results), [r.stderr for r in results if r and r.returncode]
    for uid, path in files:
        assert dataset_bytes(staged_file(tmp_path, uid)) == dataset_bytes(path)
    wait_until(lambda: len(queue_rows(tmp_path)) == 20, what="twenty rows")


def test_allowlists_refuse_unknown_addresses_and_calling_titles(tmp_path, start_proxy):
    # Dual-stack listener: IPv4 peers arrive as mapped addresses and must still match "127.0.0.1".
    proxy, config = launch(start_proxy, tmp_path, scp={
        "bind_addr": "::", "port": free_dual_stack_port(), "ae_title": "DICOM_ROUTER",
        "ip_allowlist": ["127.0.0.1"], "calling_ae_allowlist": ["MODALITY"]})
    port = config["scp"]["port"]

    with Association.request("127.0.0.1", port, calling_ae="MODALITY") as assoc:
        assert assoc.c_echo() == 0
        assoc.release()

    with pytest.raises(AssociationRejected) as rejected:
        Association.request("127.0.0.1", port, calling_ae="modality")
    assert (rejected.value.result, rejected.value.source, rejected.value.reason) == (1, 1, 3)
    assert "association handling failed" in proxy.wait_for_line("association handling failed")

    with pytest.raises(ConnectionClosed):
        Association.request("::1", port, calling_ae="MODALITY")
    assert "WARN vevuvud_dicom::scp: rejecting connection: IP not allowlisted peer=[::1]:" in proxy.wait_for_line(
        "IP not allowlisted")


def free_dual_stack_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def test_a_full_disk_is_answered_out_of_resources_and_the_association_goes_on(tmp_path, start_proxy):
    staging = tmp_path / "staging"
    staging.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(staging)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        proxy, config = launch(start_proxy, tmp_path, routes=ROUTES[:1])
        with Association.request("127.0.0.1", config["scp"]["port"], contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
            big = new_uid()
            assert assoc.c_store(1, CT_IMAGE, big, dataset_bytes_of(tmp_path, big, size=3_000_000)).status == 0xA700
            small = new_uid()
            assert assoc.c_store(1, CT_IMAGE, small, dataset_bytes_of(tmp_path, small)).status == 0
            assoc.release()
        line = proxy.wait_for_line("failed to write staged file")
        assert "ERROR vevuvud_dicom::scp: failed to write staged file error=No space left on device (os error 28)" in line
        assert sorted(p.name for p in staging.iterdir()) == [f"{small}.dcm"]
        wait_until(lambda: [r[0] for r in queue_rows(tmp_path)] == [small], what="only the stored object queued")
        proxy.stop()
    finally:
        subprocess.run(["umount", "-l", str(staging)], capture_output=True)


def test_no_enabled_route_leaves_the_object_staged_without_rows(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path)
    uid = new_uid()
    with Association.request("127.0.0.1", config["scp"]["port"], contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        assert assoc.c_store(1, CT_IMAGE, uid, dataset_bytes_of(tmp_path, uid)).status == 0
        assoc.release()
    assert proxy.wait_for_line("no enabled routes").endswith(
        f"WARN vevuvud::run: Received object but no enabled routes; leaving it staged sop={uid}")
    assert staged_file(tmp_path, uid).is_file()
    assert queue_rows(tmp_path) == []


def test_shutdown_stops_admitting_at_once_and_waits_for_open_associations(tmp_path, start_proxy):
    proxy, config = launch(start_proxy, tmp_path)
    port = config["scp"]["port"]
    with Association.request("127.0.0.1", port) as assoc:
        proxy.proc.send_signal(2)  # SIGINT
        proxy.wait_for_line("DICOM SCP shutting down", timeout=5)
        # No new connections, but the open association is still served.
        with pytest.raises((ConnectionClosed, ConnectionRefusedError, OSError)):
            Association.request("127.0.0.1", port, timeout=3)
        assert assoc.c_echo() == 0
        time.sleep(0.5)
        assert proxy.proc.poll() is None, "the process ended with an association still open"
        assoc.release()
    assert proxy.wait(timeout=15) == 0


def test_silent_peers_are_dropped_after_the_read_timeout(tmp_path, start_proxy):
    # A minute is the receiver's read timeout; these waits are bounded just above it.
    proxy, config = launch(start_proxy, tmp_path)
    port = config["scp"]["port"]
    pid = proxy.proc.pid
    baseline_threads, baseline_fds = settled_counts(pid)

    silent_before_request = Association.connect("127.0.0.1", port)      # connects, never speaks
    silent_mid_pdu = Association.request("127.0.0.1", port)
    silent_mid_pdu.send_raw(b"\x04\x00\x00\x00\x01\x00\x00\x00")          # half a P-DATA-TF, then nothing
    try:
        # Meanwhile everyone else is served as usual.
        with Association.request("127.0.0.1", port) as assoc:
            assert assoc.c_echo() == 0
            assoc.release()
        # Each is dropped: at most an A-ABORT, then the connection closes.
        for silent in (silent_before_request, silent_mid_pdu):
            with pytest.raises(ConnectionClosed):
                for _ in range(2):
                    pdu_type, _ = silent.recv_pdu(timeout=80)
                    assert pdu_type == 0x07, f"unexpected PDU type {pdu_type:#04x}"
        wait_until(lambda: len(os.listdir(f"/proc/{pid}/task")) <= baseline_threads, timeout=15, what="threads to end")
        wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= baseline_fds, timeout=15, what="descriptors to close")
        assert proxy.wait_for_line("error receiving PDU error=read timed out", timeout=5)
    finally:
        silent_before_request.close()
        silent_mid_pdu.close()
