"""The forward path end to end: objects received by the real binary are sent on to real and
scripted destinations; what the destinations saw, the queue rows, the staged files and the
log lines are checked."""
import sqlite3
import subprocess
import time
from pathlib import Path

import pydicom
import pytest

from conftest import LISTENING, free_port, launch
from dicom_files import dataset_bytes, make_dataset, new_uid, write_part10
from dicom_ul import (
    CT_IMAGE, EXPLICIT_BE, EXPLICIT_LE, HTJ2K, IMPLICIT_LE, JPEG_BASELINE, PRIVATE_SOP_CLASS, SECONDARY_CAPTURE, STATUS,
    Association,
)
from storescp import StoreScp
from fake_scp import RELEASE, TRANSFER_SYNTAXES_NOT_SUPPORTED, Abort, Close, FakeScp, Respond, accept_only

# Passes every second and retries after one or two seconds, so failures and recoveries show
# up quickly.
QUEUE = {"poll_interval_secs": 1, "backoff_initial_secs": 1, "backoff_max_secs": 2}
STORESCU_FLAG = {IMPLICIT_LE: "-xi", EXPLICIT_LE: "-xe", EXPLICIT_BE: "-xb", JPEG_BASELINE: "-xy"}
UNCONFIRMED = "C-STORE dataset sent but response not confirmed: "


# --- Helpers -------------------------------------------------------------------


def route(name, port, ae_title="DEST", host="127.0.0.1", **options):
    return {"name": name, "dest": {"host": host, "port": port, "ae_title": ae_title}, **options}


def dest_key(port, ae_title="DEST"):
    return f"{ae_title}@127.0.0.1:{port}"


def make_object(tmp_path, sop_class=CT_IMAGE, transfer_syntax=EXPLICIT_LE, size=20000):
    uid = new_uid()
    path = tmp_path / "sent" / f"{uid}.dcm"
    path.parent.mkdir(exist_ok=True)
    write_part10(path, make_dataset(sop_class, uid, transfer_syntax, size_bytes=size))
    return uid, path


def send(config, uid, path, sop_class=CT_IMAGE, transfer_syntax=EXPLICIT_LE, calling_ae="MODALITY",
         called_ae="DICOM_ROUTER"):
    """Stores one object at the proxy over a fresh association."""
    with Association.request("127.0.0.1", config["scp"]["port"], calling_ae=calling_ae, called_ae=called_ae,
                             contexts=[(1, sop_class, [transfer_syntax])]) as assoc:
        assert assoc.accepted == {1: transfer_syntax}
        assert assoc.c_store(1, sop_class, uid, dataset_bytes(path)).status == 0
        assoc.release()


def staged(data_dir: Path, uid: str) -> Path:
    return data_dir / "staging" / f"{uid}.dcm"


def db_rows(data_dir: Path):
    db = sqlite3.connect(data_dir / "queue.db", timeout=10)
    db.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in db.execute("SELECT * FROM queue_items ORDER BY id")]
    finally:
        db.close()


def db_execute(data_dir: Path, statement, params=()):
    """Changes the queue behind the proxy's back (the store runs in WAL mode, so this is safe)."""
    db = sqlite3.connect(data_dir / "queue.db", timeout=10)
    try:
        with db:
            return db.execute(statement, params).rowcount
    finally:
        db.close()


def wait_rows(data_dir: Path, predicate, timeout=20.0, what="queue rows"):
    deadline = time.monotonic() + timeout
    while True:
        rows = db_rows(data_dir)
        if predicate(rows):
            return rows
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}; rows now:\n" + "\n".join(map(str, rows)))
        time.sleep(0.1)


def wait_row(data_dir: Path, route_name, uid, predicate, timeout=20.0, what=None):
    """Waits until the row of (route, object) satisfies predicate; returns it."""
    def match(rows):
        found = [r for r in rows if r["route_name"] == route_name and r["sop_instance_uid"] == uid]
        return found and predicate(found[0])

    rows = wait_rows(data_dir, match, timeout, what or f"row of route {route_name}")
    return next(r for r in rows if r["route_name"] == route_name and r["sop_instance_uid"] == uid)


def in_state(state):
    return lambda row: row["state"] == state


def expect_line(proxy, text, timeout=20.0):
    """Waits for a log line ending exactly in text (level, target, message and fields)."""
    line = proxy.wait_for_line(text, timeout)
    assert line.endswith(text), line
    return line


def lines_with(proxy, needle):
    return [line for line in list(proxy.stdout_lines) if needle in line]


@pytest.fixture
def storescp(tmp_path):
    """Starts storescp processes; every one is stopped when the test ends."""
    started = []

    def start(ae_title, port=None):
        scp = StoreScp(tmp_path / "dest", ae_title=ae_title, port=port)
        started.append(scp)
        return scp

    yield start
    for scp in started:
        scp.stop()


# --- Real sender to real destinations ------------------------------------------------------


def test_storescu_objects_reach_two_storescp_destinations_byte_for_byte(tmp_path, start_proxy, storescp):
    left, right = storescp("LEFT"), storescp("RIGHT")
    proxy, config = launch(start_proxy, tmp_path, routes=[route("left", left.port, "LEFT"),
                                                          route("right", right.port, "RIGHT")], queue=QUEUE)
    sent = {}
    for ts, flag in STORESCU_FLAG.items():
        uid, path = make_object(tmp_path, CT_IMAGE, ts, size=150000)
        done = subprocess.run(["storescu", "-aet", "MODALITY", "-aec", "DICOM_ROUTER", flag, "127.0.0.1",
                               str(config["scp"]["port"]), str(path)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        sent[uid] = (path, ts)

    rows = wait_rows(tmp_path, lambda rows: len(rows) == 2 * len(sent) and all(r["state"] == "FORWARDED" for r in rows),
                     timeout=30, what="every row forwarded")
    assert all(r["attempts"] == 0 and r["error"] is None for r in rows), rows

    for uid, (path, ts) in sent.items():
        for scp in (left, right):
            received = scp.stored(uid)
            assert dataset_bytes(received) == dataset_bytes(path), f"{ts} changed on the way to {scp.ae_title}"
            # Forwarded in the syntax it arrived in: the only one the proxy offered.
            assert str(pydicom.dcmread(received, stop_before_pixels=True).file_meta.TransferSyntaxUID) == ts
        for name, scp in (("left", left), ("right", right)):
            expect_line(proxy, f"INFO vevuvud::run: Forwarded route={name} dest={dest_key(scp.port, scp.ae_title)}")
        expect_line(proxy, f"INFO vevuvud::run: All routes forwarded; deleted staged file sop={uid}")
        assert not staged(tmp_path, uid).exists()
    assert list((tmp_path / "staging").iterdir()) == []


# --- What a destination is offered -----------------------------------------------------------

# Route options, the (calling, called) AE titles the destination should see, its maximum PDU.
AE_CASES = [
    ({}, ("DICOM_ROUTER", "DEST"), 16384),
    ({"calling_ae": "GATEWAY_1"}, ("GATEWAY_1", "DEST"), 4096),
    ({"calling_ae_mode": "preserve", "called_ae_mode": "preserve", "calling_ae": "UNUSED"},
     ("MODALITY", "PROXY_ALIAS"), 4096),
    ({"calling_ae_mode": "preserve", "host": "localhost"}, ("MODALITY", "DEST"), 65536),
    ({"calling_ae_mode": "fixed", "called_ae_mode": "preserve", "calling_ae": "GATEWAY_2"},
     ("GATEWAY_2", "PROXY_ALIAS"), 0),
]


def test_ae_titles_single_context_and_pdu_limits_as_seen_by_the_destination(tmp_path, start_proxy):
    scps = [FakeScp(ae_title=None, max_pdu=max_pdu).start() for _, _, max_pdu in AE_CASES]
    try:
        routes = [route(f"r{i}", scp.port, **options) for i, ((options, _, _), scp) in enumerate(zip(AE_CASES, scps))]
        # A disabled route to the first destination: it must not add a second copy there.
        routes.append(route("off", scps[0].port, enabled=False))
        proxy, config = launch(start_proxy, tmp_path, routes=routes, queue={**QUEUE, "delete_after_forward": False})
        # Larger than the proxy's 256 KiB send blocks; a class and a syntax the DICOM toolkit does
        # not know, which a verbatim proxy passes on all the same.
        objects = [(CT_IMAGE, EXPLICIT_LE, 700000), (SECONDARY_CAPTURE, JPEG_BASELINE, 60000),
                   (CT_IMAGE, EXPLICIT_BE, 30000), (PRIVATE_SOP_CLASS, HTJ2K, 20000)]
        sent = {}
        for sop_class, ts, size in objects:
            uid, path = make_object(tmp_path, sop_class, ts, size)
            send(config, uid, path, sop_class, ts, calling_ae="MODALITY", called_ae="PROXY_ALIAS")
            sent[uid] = (sop_class, ts, dataset_bytes(path))
        wait_rows(tmp_path, lambda rows: len(rows) == len(AE_CASES) * len(sent)
                  and all(r["state"] == "FORWARDED" for r in rows), timeout=30, what="every row forwarded")

        for (options, (calling, called), max_pdu), scp in zip(AE_CASES, scps):
            records = scp.wait_associations(len(sent))
            assert len(records) == len(sent), options
            for record in records:
                assert (record.calling_ae, record.called_ae) == (calling, called), options
                store, = record.stores
                sop_class, ts, data = sent[store.sop_instance]
                # One context: the object's own class in its own syntax, nothing to choose from.
                (pc_id, abstract, syntaxes), = record.contexts
                assert (abstract, syntaxes) == (sop_class, [ts])
                assert (store.pc_id, store.sop_class) == (pc_id, sop_class)
                assert store.dataset == data, f"data set changed on the way to {options}"
                assert record.violations == [] and record.ended == RELEASE, record.summary()
                if max_pdu:
                    lengths = [pdu.length for pdu in record.pdata]
                    assert max(lengths) <= max_pdu
                    assert len(lengths) > len(data) // max_pdu, "the data set was not cut to the destination's PDUs"
        # delete_after_forward off: every staged file stays.
        assert all(staged(tmp_path, uid).is_file() for uid in sent)
        assert lines_with(proxy, "deleted staged file") == []
    finally:
        for scp in scps:
            scp.stop()


# --- Destination answers ------------------------------------------------------------------------

OUTCOMES = [
    pytest.param({"behaviour": Respond(status=0xA700, comment="Out of resources")}, EXPLICIT_LE, "FAILED",
                 "C-STORE failed with status 0xA700 \u2014 Out of resources", id="failure-status-with-comment"),
    pytest.param({"behaviour": Respond(status=0xC000)}, EXPLICIT_LE, "FAILED",
                 "C-STORE failed with status 0xC000", id="failure-status"),
    pytest.param({"ae_title": "OTHER"}, EXPLICIT_LE, "FAILED",
                 "failed to connect to 127.0.0.1:{port}: Association Rejected: Result: Rejected Permanent, "
                 "Source: Service User Reason: Called AE Title Not Recognized", id="association-rejected"),
    pytest.param({"accept": accept_only(EXPLICIT_LE)}, JPEG_BASELINE, "FAILED",
                 "destination refused the object's native transfer syntax 1.2.840.10008.1.2.4.50 "
                 "(verbatim proxy does not transcode)", id="syntax-refused"),
    pytest.param({"behaviour": Respond(status=0xB000, comment="Coerced")}, EXPLICIT_LE, "FORWARDED",
                 "status=0xB000 comment=Coerced", id="warning-status"),
    pytest.param({"behaviour": Respond(status=0x0001)}, IMPLICIT_LE, "FORWARDED",
                 "status=0x0001 comment=", id="warning-status-0001"),
    pytest.param({"behaviour": Respond(omit=frozenset({STATUS}))}, EXPLICIT_LE, "FORWARDED", None, id="no-status"),
    pytest.param({"behaviour": Respond(split=3)}, EXPLICIT_LE, "FORWARDED", None, id="split-response"),
    pytest.param({"on_release": "close"}, EXPLICIT_LE, "FORWARDED", None, id="hang-up-at-release"),
    pytest.param({"behaviour": [Abort()]}, EXPLICIT_LE, "SENT_UNCONFIRMED",
                 UNCONFIRMED + "unexpected PDU instead of C-STORE-RSP: A-ABORT (source ServiceUser)",
                 id="abort-instead-of-answer"),
    pytest.param({"behaviour": [Close()]}, EXPLICIT_LE, "SENT_UNCONFIRMED",
                 UNCONFIRMED + "failed to receive C-STORE-RSP: connection closed by peer", id="close-instead-of-answer"),
    pytest.param({"behaviour": [Respond(command_field=0x8021)]}, EXPLICIT_LE, "SENT_UNCONFIRMED",
                 UNCONFIRMED + "expected C-STORE-RSP (0x8001), got Some(32801)", id="wrong-response-command"),
]


@pytest.mark.parametrize("scp_options, ts, state, detail", OUTCOMES)
def test_destination_answer_decides_the_row(tmp_path, start_proxy, scp_options, ts, state, detail):
    with FakeScp(**scp_options) as scp:
        proxy, config = launch(start_proxy, tmp_path, routes=[route("dest", scp.port)], queue=QUEUE)
        dest = dest_key(scp.port)
        detail = detail and detail.replace("{port}", str(scp.port))
        uid, path = make_object(tmp_path, SECONDARY_CAPTURE, ts)
        send(config, uid, path, SECONDARY_CAPTURE, ts)
        row = wait_row(tmp_path, "dest", uid, in_state(state), what=f"the row to become {state}")

        if state == "FAILED":
            assert row["error"] == detail and row["attempts"] >= 1
            expect_line(proxy, f"WARN vevuvud::run: Forward failed; will retry within the window route=dest "
                               f"dest={dest} attempts=0 error={detail}")
            # A failure is retried: a second attempt arrives after the back-off.
            wait_row(tmp_path, "dest", uid, lambda r: r["attempts"] >= 2, what="a second attempt")
            assert len(scp.associations) >= 2
            stores = len(scp.stores)
            if ts == JPEG_BASELINE:
                assert stores == 0, "a store went over a context the destination refused"
                assert all(r.results == {pc: TRANSFER_SYNTAXES_NOT_SUPPORTED for pc, _, _ in r.contexts}
                           for r in scp.associations)
            elif "ae_title" in scp_options:
                assert stores == 0 and all(r.rejected for r in scp.associations)
            else:
                assert stores >= 2
            assert staged(tmp_path, uid).is_file()

        elif state == "FORWARDED":
            assert row["error"] is None and row["attempts"] == 0
            if detail:
                expect_line(proxy, f"WARN vevuvud::run: Forwarded with a warning status route=dest dest={dest} {detail}")
            else:
                assert lines_with(proxy, "warning status") == []
            expect_line(proxy, f"INFO vevuvud::run: Forwarded route=dest dest={dest}")
            expect_line(proxy, f"INFO vevuvud::run: All routes forwarded; deleted staged file sop={uid}")
            assert not staged(tmp_path, uid).exists()
            store, = scp.stores
            assert store.dataset == dataset_bytes(path)
            if scp_options.get("on_release") == "close":
                line = proxy.wait_for_line("C-STORE confirmed but release failed")
                assert f"WARN vevuvud_dicom::scu: C-STORE confirmed but release failed dest=127.0.0.1:{scp.port} " \
                       f"dest_ae=DEST error=" in line

        else:  # SENT_UNCONFIRMED
            assert row["error"] == detail
            expect_line(proxy, "WARN vevuvud::run: Sent but unconfirmed \u2014 not retrying (would duplicate); keeping "
                               f"staged file route=dest dest={dest} error={row['error']}")
            # Several passes later it has still not been sent again (the destination would now
            # answer success to a second copy), while a new object goes through.
            time.sleep(3)
            other, other_path = make_object(tmp_path, SECONDARY_CAPTURE, ts)
            send(config, other, other_path, SECONDARY_CAPTURE, ts)
            wait_row(tmp_path, "dest", other, in_state("FORWARDED"))
            assert [m.sop_instance for m in scp.stores] == [uid, other]
            assert {r["sop_instance_uid"]: r["state"] for r in db_rows(tmp_path)}[uid] == "SENT_UNCONFIRMED"
            assert staged(tmp_path, uid).is_file()
            assert dataset_bytes(staged(tmp_path, uid)) == dataset_bytes(path)


# --- Retries, expiry, upkeep, restart -----------------------------------------------------------


def test_a_destination_that_comes_up_late_gets_the_object_and_the_file_goes_with_the_last_route(
        tmp_path, start_proxy, storescp):
    late_port = free_port()  # nothing listens here yet
    with FakeScp() as early:
        proxy, config = launch(start_proxy, tmp_path, queue=QUEUE,
                               routes=[route("early", early.port), route("late", late_port, "LATE")])
        uid, path = make_object(tmp_path, CT_IMAGE, EXPLICIT_LE, 50000)
        send(config, uid, path)

        wait_row(tmp_path, "early", uid, in_state("FORWARDED"))
        row = wait_row(tmp_path, "late", uid, lambda r: r["state"] == "FAILED" and r["attempts"] >= 2, timeout=20,
                       what="two failed attempts on the late route")
        refused = f"failed to connect to 127.0.0.1:{late_port}: "
        assert row["error"].startswith(refused), row["error"]
        warned = lines_with(proxy, "Forward failed; will retry within the window route=late")
        prefix = f"WARN vevuvud::run: Forward failed; will retry within the window route=late " \
                 f"dest={dest_key(late_port, 'LATE')} attempts="
        assert [line.split(prefix, 1)[1].split(" ", 1)[0] for line in warned][:2] == ["0", "1"], warned
        # One route still owes the object: the staged copy stays.
        assert staged(tmp_path, uid).is_file()
        assert lines_with(proxy, "deleted staged file") == []

        late = storescp("LATE", port=late_port)
        row = wait_row(tmp_path, "late", uid, in_state("FORWARDED"), timeout=20)
        assert row["error"] is None
        expect_line(proxy, f"INFO vevuvud::run: All routes forwarded; deleted staged file sop={uid}")
        assert not staged(tmp_path, uid).exists()
        assert dataset_bytes(late.stored(uid)) == dataset_bytes(path)
        assert len(early.stores) == 1


@pytest.mark.parametrize("holding_back", [
    {"max_attempts": 1},
    {"backoff_initial_secs": 3600, "backoff_max_secs": 3600},
], ids=["max-attempts", "long-back-off"])
def test_a_row_tried_once_expires_when_the_window_closes(tmp_path, start_proxy, holding_back):
    down = free_port()  # nothing listens here
    queue = {**QUEUE, "retry_window_secs": 4, **holding_back}
    proxy, config = launch(start_proxy, tmp_path, queue=queue, routes=[route("down", down)])
    uid, path = make_object(tmp_path)
    send(config, uid, path)

    row = wait_row(tmp_path, "down", uid, in_state("EXPIRED"), timeout=20)
    expect_line(proxy, "INFO vevuvud::run: Expired items past the retry window count=1")
    # Held back by the setting, the row was tried once in the four seconds, not on every pass.
    assert row["attempts"] == 1, row
    assert row["error"].startswith(f"failed to connect to 127.0.0.1:{down}: "), row["error"]
    assert row["finished_at"] is not None
    assert len(lines_with(proxy, "Forward failed")) == 1
    # Never delivered: the staged copy is kept.
    assert dataset_bytes(staged(tmp_path, uid)) == dataset_bytes(path)


def test_finished_rows_are_purged_once_older_than_the_retention(tmp_path, start_proxy):
    queue = {**QUEUE, "retention_secs": 3600, "maintenance_interval_secs": 0}
    (old, old_path), (new, new_path) = make_object(tmp_path), make_object(tmp_path)
    # "lost" drops the first object's answer (SENT_UNCONFIRMED) and answers the second;
    # "busy" always fails, so its rows stay FAILED and keep being retried.
    lost = FakeScp(behaviour=lambda m: Abort() if m.sop_instance == old else None)
    with FakeScp() as ok, lost, FakeScp(behaviour=Respond(status=0xA700)) as busy:
        proxy, config = launch(start_proxy, tmp_path, queue=queue,
                               routes=[route("ok", ok.port), route("lost", lost.port), route("busy", busy.port)])
        send(config, old, old_path)
        send(config, new, new_path)
        wanted = {(old, "ok"): "FORWARDED", (old, "lost"): "SENT_UNCONFIRMED", (new, "ok"): "FORWARDED",
                  (new, "lost"): "FORWARDED"}
        wait_rows(tmp_path, lambda rows: all(
            {(r["sop_instance_uid"], r["route_name"]): r["state"] for r in rows}.get(key) == state
            for key, state in wanted.items()), what="the finished rows")

        # Make the first object's rows look two hours old, its unfinished one included.
        assert db_execute(tmp_path, "UPDATE queue_items SET finished_at = datetime('now', '-2 hours') "
                                    "WHERE sop_instance_uid = ?", (old,)) == 3
        expect_line(proxy, "INFO vevuvud::run: DB maintenance: purged old terminal items purged=2")
        left = {(r["sop_instance_uid"], r["route_name"]) for r in db_rows(tmp_path)}
        # The fresh finished rows stay, and so does the row still being retried.
        assert left == {(old, "busy"), (new, "ok"), (new, "lost"), (new, "busy")}


@pytest.mark.parametrize("how", ["killed-mid-send", "row-marked-in-flight"])
def test_in_flight_rows_are_sent_again_after_a_restart(tmp_path, start_proxy, how):
    if how == "killed-mid-send":
        # The first store is never answered; the proxy dies while waiting for the answer.
        behaviour = [Respond(delay=120)]
    else:
        behaviour = [Respond(status=0xA700)]
    # A long back-off: before the restart nothing but the first attempt happens.
    queue = {**QUEUE, "backoff_initial_secs": 3600, "backoff_max_secs": 3600}
    with FakeScp(behaviour=behaviour) as scp:
        proxy, config = launch(start_proxy, tmp_path, queue=queue, routes=[route("dest", scp.port)])
        uid, path = make_object(tmp_path)
        send(config, uid, path)
        scp.wait_messages(1)
        if how == "killed-mid-send":
            assert db_rows(tmp_path)[0]["state"] == "FORWARDING"
            proxy.kill()
        else:
            wait_row(tmp_path, "dest", uid, in_state("FAILED"))
            assert proxy.stop() == 0
            assert db_execute(tmp_path, "UPDATE queue_items SET state = 'FORWARDING'") == 1

        restarted = start_proxy(["--console", str(tmp_path / "vevuvud.json")])
        restarted.wait_for_line(LISTENING)
        expect_line(restarted, "INFO vevuvud::run: Recovery: re-queued in-flight items from a prior run count=1")
        wait_row(tmp_path, "dest", uid, in_state("FORWARDED"))
        expect_line(restarted, f"INFO vevuvud::run: All routes forwarded; deleted staged file sop={uid}")
        assert [m.sop_instance for m in scp.stores] == [uid, uid]
        assert scp.stores[1].dataset == dataset_bytes(path)


def test_an_object_sent_again_after_forwarding_leaves_no_staged_copy_behind(tmp_path, start_proxy):
    with FakeScp() as scp:
        proxy, config = launch(start_proxy, tmp_path, queue=QUEUE, routes=[route("dest", scp.port)])
        uid, path = make_object(tmp_path)
        send(config, uid, path)
        wait_row(tmp_path, "dest", uid, in_state("FORWARDED"))
        expect_line(proxy, f"INFO vevuvud::run: All routes forwarded; deleted staged file sop={uid}")

        # The modality sends the same instance again (a resend after a lost answer, say). The
        # proxy answers success, so it now owns this copy: it must either forward it or drop
        # it, not keep it where no row will ever delete it.
        send(config, uid, path)
        deadline = time.monotonic() + 6
        while staged(tmp_path, uid).exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not staged(tmp_path, uid).exists(), f"{uid}.dcm left in staging with rows {db_rows(tmp_path)}"
        assert len(scp.stores) in (1, 2)
