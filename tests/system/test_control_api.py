"""The HTTP control plane end to end: the real binary on loopback, driven with http.client; answers
checked byte for byte against the queue database, the configuration file and the log output."""
import http.client
import json
import shutil
import socket
import sqlite3

import pytest

from conftest import free_port, launch, queue_rows, wait_until
from dicom_files import dataset_bytes, make_dataset, new_uid, write_part10
from dicom_ul import CT_IMAGE, EXPLICIT_LE, Association
from fake_scp import FakeScp

TEXT = "text/plain; charset=utf-8"
JSON = "application/json"
HTML = "text/html; charset=utf-8"
STATES = ("RECEIVED", "FORWARDING", "FORWARDED", "FAILED", "SENT_UNCONFIRMED", "EXPIRED")
FINISHED = ("FORWARDED", "SENT_UNCONFIRMED", "EXPIRED")
# No pass after the one at start-up: rows written by a test keep the state the test gave them.
IDLE_QUEUE = {"poll_interval_secs": 3600}


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Answer {self.status} {self.headers} {self.body[:300]!r}>"


class Control:
    """Requests to the control plane. Every request goes on its own connection and carries exactly the
    headers given: no Content-Length without a body, as curl -X POST sends it."""

    def __init__(self, port):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host or f"127.0.0.1:{self.port}")
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                body = body.encode("utf-8") if isinstance(body, str) else body
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            response = conn.getresponse()
            return Answer(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def put_config(self, config, content_type=JSON, **kw):
        body = config if isinstance(config, (str, bytes)) else json.dumps(config)
        headers = dict(kw.pop("headers", {}))
        if content_type is not None:
            headers["Content-Type"] = content_type
        return self.request("PUT", "/api/config", body=body, headers=headers, **kw)

    def raw(self, request: bytes) -> bytes:
        """Sends bytes as they are and reads until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(request)
            chunks = []
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks)


def start(start_proxy, data_dir, **overrides):
    proxy, config = launch(start_proxy, data_dir, **overrides)
    port = config["control"]["port"]
    proxy.wait_for_line(f"Control-plane listening (web UI + API) addr=127.0.0.1:{port}")
    return proxy, config, Control(port)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def expect(answer, status, content_type=None, body=None, starts=None):
    assert answer.status == status, answer
    if content_type is not None:
        assert answer.headers.get("content-type") == content_type, answer
    if body is not None:
        assert answer.body == (body.encode() if isinstance(body, str) else body), answer
    if starts is not None:
        assert answer.text.startswith(starts), answer



def closed_port():
    """A loopback port nobody listens on (free_port closes its socket at once)."""
    return free_port()


def route(name, port, ae_title, host="127.0.0.1", **extra):
    return {"name": name, "dest": {"host": host, "port": port, "ae_title": ae_title}, **extra}


# --- the queue database ---------------------------------------------------------------------------


def db(data_dir):
    return sqlite3.connect(data_dir / "queue.db", timeout=10)


def insert_rows(data_dir, states, attempts=3, error="boom", route_name="r"):
    """Writes one row per state straight into the queue; returns their ids in order."""
    conn = db(data_dir)
    try:
        ids = []
        for state in states:
            uid = new_uid()
            cursor = conn.execute(
                "INSERT INTO queue_items (sop_instance_uid, sop_class_uid, staging_path, origin_calling_ae,"
                " origin_called_ae, route_name, dest_key, dest_host, dest_port, dest_ae, resolved_calling_ae,"
                " resolved_called_ae, state, attempts, error) VALUES (?, ?, ?, 'MOD', 'DICOM_ROUTER', ?,"
                " 'ARCH@127.0.0.1:1', '127.0.0.1', 1, 'ARCH', 'DICOM_ROUTER', 'ARCH', ?, ?, ?)",
                (uid, CT_IMAGE, str(data_dir / "staging" / f"{uid}.dcm"), route_name, state, attempts,
                 None if state == "RECEIVED" else error))
            ids.append(cursor.lastrowid)
        conn.commit()
        return ids
    finally:
        conn.close()


def listing_rows(data_dir, where="1"):
    """The rows as /api/queue shows them, newest first."""
    conn = db(data_dir)
    try:
        rows = conn.execute("SELECT id, sop_instance_uid, route_name, dest_key, state, attempts, error FROM queue_items"
                            f" WHERE {where} ORDER BY id DESC").fetchall()
    finally:
        conn.close()
    keys = ("id", "sop_instance_uid", "route_name", "dest_key", "state", "attempts", "error")
    return [dict(zip(keys, row)) for row in rows]


def state_of(data_dir, row_id):
    conn = db(data_dir)
    try:
        return conn.execute("SELECT state, attempts, error FROM queue_items WHERE id = ?", (row_id,)).fetchone()
    finally:
        conn.close()


def send_objects(scp_port, tmp_path, count):
    uids = []
    with Association.request("127.0.0.1", scp_port, calling_ae="MODALITY", called_ae="DICOM_ROUTER",
                             contexts=[(1, CT_IMAGE, [EXPLICIT_LE])]) as assoc:
        for number in range(count):
            uid = new_uid()
            path = write_part10(tmp_path / f"{uid}.dcm", make_dataset(CT_IMAGE, uid, EXPLICIT_LE, size_bytes=2000))
            assert assoc.c_store(1, CT_IMAGE, uid, dataset_bytes(path), message_id=number + 1).status == 0
            uids.append(uid)
        assoc.release()
    return uids


# --- status and queue -----------------------------------------------------------------------------


def test_status_and_queue_listing_follow_real_traffic(tmp_path, start_proxy):
    with FakeScp(ae_title=None) as live:
        down = closed_port()
        routes = [
            route("live", live.port, "LIVE"),
            route("down", down, "DOWN", calling_ae_mode="preserve", called_ae_mode="preserve"),
            route("off", 3, "OFF", enabled=False),
        ]
        proxy, config, api = start(start_proxy, tmp_path / "data", routes=routes, queue={"poll_interval_secs": 1})
        scp_port = config["scp"]["port"]

        def status(counts):
            return compact({
                "version": 1,
                "scp": {"ae_title": "DICOM_ROUTER", "bind_addr": "127.0.0.1", "port": scp_port},
                "routes": [
                    {"name": "live", "enabled": True, "dest": f"LIVE@127.0.0.1:{live.port}",
                     "calling_ae_mode": "fixed", "called_ae_mode": "fixed"},
                    {"name": "down", "enabled": True, "dest": f"DOWN@127.0.0.1:{down}",
                     "calling_ae_mode": "preserve", "called_ae_mode": "preserve"},
                    {"name": "off", "enabled": False, "dest": "OFF@127.0.0.1:3",
                     "calling_ae_mode": "fixed", "called_ae_mode": "fixed"},
                ],
                "counts": counts,
            })

        expect(api.get("/api/status"), 200, JSON, status([]))
        expect(api.get("/api/queue"), 200, JSON, b"[]")

        uids = send_objects(scp_port, tmp_path, 3)
        live.wait_messages(3)
        data_dir = tmp_path / "data"
        wait_until(lambda: sorted(state for _, _, state in queue_rows(data_dir)) == ["FAILED"] * 3 + ["FORWARDED"] * 3,
                   what="three rows forwarded and three failed")

        expect(api.get("/api/status"), 200, JSON,
               status([{"state": "FAILED", "count": 3}, {"state": "FORWARDED", "count": 3}]))
        # Failed rows wait out a 30 s back-off, so the table holds still while it is compared.
        rows = listing_rows(data_dir)
        expect(api.get("/api/queue"), 200, JSON, compact(rows))
        assert [row["id"] for row in rows] == sorted((row["id"] for row in rows), reverse=True)
        assert {row["sop_instance_uid"] for row in rows[:2]} == {uids[-1]}, "the newest object comes first"
        assert {(row["route_name"], row["dest_key"]) for row in rows} == {
            ("live", f"LIVE@127.0.0.1:{live.port}"), ("down", f"DOWN@127.0.0.1:{down}")}
        failed = [row for row in rows if row["state"] == "FAILED"]
        assert all(row["attempts"] == 1 and row["error"] for row in failed), failed
        assert all(row["error"] is None for row in rows if row["state"] == "FORWARDED"), rows


def test_queue_listing_limits(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, queue=IDLE_QUEUE)
    ids = insert_rows(tmp_path, [STATES[n % len(STATES)] for n in range(2005)])
    newest_first = ids[::-1]

    cases = [
        ("/api/queue", 200),
        ("/api/queue?limit=0", 0),
        ("/api/queue?limit=1", 1),
        ("/api/queue?limit=7", 7),
        ("/api/queue?limit=2000", 2000),
        ("/api/queue?limit=2001", 2000),
        ("/api/queue?limit=4294967295", 2000),
    ]
    for path, count in cases:
        answer = api.get(path)
        expect(answer, 200, JSON)
        assert [item["id"] for item in answer.json()] == newest_first[:count], path

    expect(api.get("/api/queue?limit=7"), 200, JSON, compact(listing_rows(tmp_path)[:7]))

    for bad in ("-1", "1.5", "abc", "18446744073709551616"):
        expect(api.get(f"/api/queue?limit={bad}"), 400, TEXT, starts="Failed to deserialize query string: ")


def test_retry_and_delete_act_on_one_row_and_say_when_there_is_none(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, queue=IDLE_QUEUE)
    ids = dict(zip(STATES, insert_rows(tmp_path, STATES)))
    bystander = insert_rows(tmp_path, ["FAILED"])[0]
    before = listing_rows(tmp_path, f"id = {bystander}")

    for state, row_id in ids.items():
        answer = api.request("POST", f"/api/queue/{row_id}/retry")
        if state == "FORWARDED":
            expect(answer, 404, TEXT, "item not found or already forwarded")
            assert state_of(tmp_path, row_id) == ("FORWARDED", 3, "boom")
        else:
            expect(answer, 200, JSON, '{"ok":true}')
            assert state_of(tmp_path, row_id) == ("RECEIVED", 0, None), state

    # Deleting answers once; the second time there is nothing left, for retry as well.
    for row_id in (ids["FAILED"], ids["FORWARDED"]):
        expect(api.request("DELETE", f"/api/queue/{row_id}"), 200, JSON, '{"ok":true}')
        assert state_of(tmp_path, row_id) is None
        expect(api.request("DELETE", f"/api/queue/{row_id}"), 404, TEXT, "item not found")
        expect(api.request("POST", f"/api/queue/{row_id}/retry"), 404, TEXT, "item not found or already forwarded")

    for absent in ("999999", "-5", "0", "9223372036854775807"):
        expect(api.request("POST", f"/api/queue/{absent}/retry"), 404, TEXT, "item not found or already forwarded")
        expect(api.request("DELETE", f"/api/queue/{absent}"), 404, TEXT, "item not found")
    for bad in ("abc", "1.5", "9223372036854775808", "1e3"):
        expect(api.request("POST", f"/api/queue/{bad}/retry"), 400, TEXT, starts="Invalid URL: ")
        expect(api.request("DELETE", f"/api/queue/{bad}"), 400, TEXT, starts="Invalid URL: ")

    assert listing_rows(tmp_path, f"id = {bystander}") == before
    assert len(listing_rows(tmp_path)) == len(STATES) + 1 - 2


def test_purge_removes_finished_rows_of_any_age(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, queue=IDLE_QUEUE)
    insert_rows(tmp_path, STATES + FINISHED)
    conn = db(tmp_path)
    conn.execute("UPDATE queue_items SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00',"
                 " finished_at = '2000-01-01 00:00:00' WHERE id % 2 = 0")
    conn.commit()
    conn.close()
    kept = listing_rows(tmp_path, f"state NOT IN {FINISHED}")

    # Sent as curl -X POST sends it: no body and no Content-Length.
    expect(api.request("POST", "/api/queue/purge"), 200, JSON, '{"removed":6}')
    assert listing_rows(tmp_path) == kept
    expect(api.request("POST", "/api/queue/purge"), 200, JSON, '{"removed":0}')
    assert api.get("/api/status").json()["counts"] == [
        {"state": "FAILED", "count": 1}, {"state": "FORWARDING", "count": 1}, {"state": "RECEIVED", "count": 1}]


# --- configuration --------------------------------------------------------------------------------

CONFIG_KEYS = {
    None: ["version", "scp", "routes", "queue", "control"],
    "scp": ["bind_addr", "port", "ae_title", "calling_ae_allowlist", "ip_allowlist"],
    "route": ["name", "enabled", "dest", "calling_ae_mode", "calling_ae", "called_ae_mode"],
    "dest": ["host", "port", "ae_title"],
    "queue": ["retry_window_secs", "backoff_initial_secs", "backoff_max_secs", "delete_after_forward", "data_dir",
              "poll_interval_secs", "max_attempts", "retention_secs", "maintenance_interval_secs"],
    "control": ["bind", "port"],
}


def assert_config_shape(config):
    assert list(config) == CONFIG_KEYS[None]
    for section in ("scp", "queue", "control"):
        assert list(config[section]) == CONFIG_KEYS[section], section
    for item in config["routes"]:
        assert list(item) == CONFIG_KEYS["route"]
        assert list(item["dest"]) == CONFIG_KEYS["dest"]


def file_text(config):
    """The configuration file as the proxy writes it: two-space indent, declared key order, no final newline."""
    return json.dumps(config, indent=2, ensure_ascii=False)


def test_config_get_and_put_hot_reload_without_moving_the_listener(tmp_path, start_proxy):
    with FakeScp(ae_title=None) as live:
        proxy, config, api = start(start_proxy, tmp_path, routes=[route("first", 1, "FIRST")],
                                   queue={"poll_interval_secs": 3600, "retry_window_secs": 600})
        old_port = config["scp"]["port"]

        answer = api.get("/api/config")
        expect(answer, 200, JSON)
        current = answer.json()
        assert answer.body == compact(current)
        assert_config_shape(current)
        assert current == {
            "version": 1,
            "scp": {"bind_addr": "127.0.0.1", "port": old_port, "ae_title": "DICOM_ROUTER",
                    "calling_ae_allowlist": [], "ip_allowlist": []},
            "routes": [{"name": "first", "enabled": True, "dest": {"host": "127.0.0.1", "port": 1, "ae_title": "FIRST"},
                        "calling_ae_mode": "fixed", "calling_ae": "DICOM_ROUTER", "called_ae_mode": "fixed"}],
            "queue": {"retry_window_secs": 600, "backoff_initial_secs": 30, "backoff_max_secs": 1800,
                      "delete_after_forward": True, "data_dir": None, "poll_interval_secs": 3600, "max_attempts": 0,
                      "retention_secs": 604800, "maintenance_interval_secs": 300},
            "control": config["control"],
        }

        new_port = free_port()
        wanted = json.loads(json.dumps(current))
        wanted["scp"].update(port=new_port, ae_title="EDGE_NEW")
        wanted["routes"] = [
            {"name": "live", "enabled": True, "dest": {"host": "127.0.0.1", "port": live.port, "ae_title": "LIVE"},
             "calling_ae_mode": "preserve", "calling_ae": "OUT", "called_ae_mode": "preserve"},
            {"name": "spare-ç", "enabled": False, "dest": {"host": "::1", "port": 2, "ae_title": "SPARE"},
             "calling_ae_mode": "fixed", "calling_ae": "OUT2", "called_ae_mode": "fixed"},
        ]
        wanted["queue"].update(retry_window_secs=7200, max_attempts=4294967295, data_dir=None)

        expect(api.put_config(wanted), 200, JSON, '{"ok":true}')
        assert (tmp_path / "vevuvud.json").read_text(encoding="utf-8") == file_text(wanted)
        expect(api.get("/api/config"), 200, JSON, compact(wanted))
        status = api.get("/api/status").json()
        assert status["scp"] == {"ae_title": "EDGE_NEW", "bind_addr": "127.0.0.1", "port": new_port}
        assert status["routes"] == [
            {"name": "live", "enabled": True, "dest": f"LIVE@127.0.0.1:{live.port}", "calling_ae_mode": "preserve",
             "called_ae_mode": "preserve"},
            {"name": "spare-ç", "enabled": False, "dest": "SPARE@::1:2", "calling_ae_mode": "fixed",
             "called_ae_mode": "fixed"},
        ]
        line = proxy.wait_for_line("Config updated via control-plane (hot-reloaded)")
        assert " INFO " in line, line
        assert any("Config updated via control-plane (hot-reloaded)" in entry for entry in api.get("/api/logs").json())

        # The DICOM listener stays where it was until a restart.
        with Association.request("127.0.0.1", old_port) as assoc:
            assert assoc.c_echo() == 0
            assoc.release()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", new_port), timeout=5).close()

        # The echo now goes by the new table, under the new title.
        expect(api.request("POST", "/api/echo"), 200, JSON, compact(
            [{"route": "live", "dest": f"LIVE@127.0.0.1:{live.port}", "ok": True, "detail": "C-ECHO ok"}]))
        assert live.wait_associations(1)[-1].calling_ae == "EDGE_NEW"

        # A content type with parameters is still JSON.
        wanted["queue"]["retry_window_secs"] = 60
        expect(api.put_config(wanted, content_type="application/json; charset=utf-8"), 200, JSON, '{"ok":true}')
        assert (tmp_path / "vevuvud.json").read_text(encoding="utf-8") == file_text(wanted)


def test_config_put_refusals_leave_file_and_live_config_alone(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, routes=[route("first", 1, "FIRST")], queue=IDLE_QUEUE)
    path = tmp_path / "vevuvud.json"
    live = api.get("/api/config").body
    before = path.read_bytes()

    changed = json.loads(live)
    changed["scp"]["ae_title"] = "CHANGED"

    def edited(edit):
        copy = json.loads(json.dumps(changed))
        edit(copy)
        return json.dumps(copy)

    def spare_route(host):
        return lambda c: c["routes"].append({"name": "spare", "enabled": False,
                                             "dest": {"host": host, "port": 5, "ae_title": "S"}})

    json_parse = "Failed to parse the request body as JSON: "
    json_shape = "Failed to deserialize the JSON body into the target type: "
    cases = [
        # (what, content type, body, status, exact body or None, body prefix or None)
        ("no content type", None, changed, 415, "Expected request with `Content-Type: application/json`", None),
        ("plain text", "text/plain", changed, 415, "Expected request with `Content-Type: application/json`", None),
        ("form", "application/x-www-form-urlencoded", changed, 415,
         "Expected request with `Content-Type: application/json`", None),
        ("cut short", JSON, json.dumps(changed)[:-3], 400, None, json_parse),
        ("empty", JSON, "", 400, None, json_parse),
        ("not JSON", JSON, "scp = 1", 400, None, json_parse),
        ("text port", JSON, edited(lambda c: c["scp"].update(port="x")), 422, None, json_shape),
        ("port out of range", JSON, edited(lambda c: c["scp"].update(port=70000)), 422, None, json_shape),
        ("unknown mode", JSON, edited(lambda c: c["routes"][0].update(called_ae_mode="Fixed")), 422, None, json_shape),
        ("array", JSON, "[]", 422, None, json_shape),
        ("version 2", JSON, edited(lambda c: c.update(version=2)), 400,
         "invalid config: unsupported config version 2 (expected 1)", None),
        ("empty host", JSON, edited(spare_route("")), 400,
         "invalid config: route 'spare' has an empty destination host", None),
        ("blank host", JSON, edited(spare_route("   ")), 400,
         "invalid config: route 'spare' has an empty destination host", None),
    ]
    for what, content_type, body, status, exact, prefix in cases:
        answer = api.put_config(body, content_type=content_type)
        expect(answer, status, TEXT, exact, prefix)
        assert path.read_bytes() == before, what
        assert api.get("/api/config").body == live, what
    assert not any("Config updated via control-plane" in line for line in proxy.stdout_lines)


def test_config_put_that_cannot_be_saved_changes_nothing(tmp_path, start_proxy):
    config_dir = tmp_path / "cfg"
    proxy, config, api = start(start_proxy, config_dir,
                               queue={"data_dir": str(tmp_path / "data"), "poll_interval_secs": 3600})
    live = api.get("/api/config").body
    saved = (config_dir / "vevuvud.json").read_bytes()
    changed = json.loads(live)
    changed["scp"]["ae_title"] = "CHANGED"

    # A regular file where the configuration's directory was: nothing can be written there, even as root.
    shutil.move(config_dir, tmp_path / "cfg.moved")
    config_dir.write_bytes(b"in the way")

    expect(api.put_config(changed), 500, TEXT, starts="failed to read config ")
    assert config_dir.read_bytes() == b"in the way"
    assert (tmp_path / "cfg.moved" / "vevuvud.json").read_bytes() == saved
    assert not any("Config updated via control-plane" in line for line in proxy.stdout_lines)
    assert api.get("/api/config").body == live
    assert api.get("/api/status").json()["scp"]["ae_title"] == "DICOM_ROUTER"


# --- HTTP surface ---------------------------------------------------------------------------------


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def test_head_answers_like_get_without_a_body(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, queue=IDLE_QUEUE)
    insert_rows(tmp_path, STATES)
    host = f"Host: 127.0.0.1:{api.port}\r\nConnection: close\r\n\r\n"
    for path, status, content_type in [
        ("/", 200, HTML),
        ("/api/status", 200, JSON),
        ("/api/queue?limit=3", 200, JSON),
        ("/api/queue?limit=abc", 400, TEXT),
        ("/api/config", 200, JSON),
        ("/api/logs", 200, JSON),
        ("/no/such/page", 404, None),
    ]:
        get_line, get_headers, get_body = split_response(api.raw(f"GET {path} HTTP/1.1\r\n{host}".encode()))
        head_line, head_headers, head_body = split_response(api.raw(f"HEAD {path} HTTP/1.1\r\n{host}".encode()))
        assert get_line.split(" ")[1] == str(status), (path, get_line)
        assert head_line == get_line, path
        for name in ("content-type", "content-length", "allow"):
            assert head_headers.get(name) == get_headers.get(name), (path, name)
        assert head_body == b"", path
        assert get_headers.get("content-type") == content_type, path
        assert int(get_headers.get("content-length", len(get_body))) == len(get_body), path
    page = api.get("/")
    assert page.text.lstrip().lower().startswith("<!doctype html>"), page


def raw_get(api, method, path, extra=""):
    return split_response(api.raw(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{api.port}\r\n{extra}"
                                  "Connection: close\r\n\r\n".encode()))


def test_head_headers_are_exactly_those_of_get(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path)
    for path in ("/", "/api/status", "/api/config"):
        assert raw_get(api, "HEAD", path)[:2] == raw_get(api, "GET", path)[:2], path


def test_a_range_request_gets_the_whole_body_or_a_proper_partial_answer(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path)
    for path in ("/", "/api/status", "/api/config"):
        _, _, whole = raw_get(api, "GET", path)
        line, headers, body = raw_get(api, "GET", path, "Range: bytes=0-9\r\n")
        if line.split(" ")[1] == "206":
            assert headers.get("content-range") == f"bytes 0-9/{len(whole)}" and body == whole[:10], path
        else:
            # Ignoring the range is fine, but then the answer is the whole document.
            assert line.split(" ")[1] == "200", (path, line)
            assert "content-range" not in headers and body == whole, (path, headers, body[:40])


def test_unknown_paths_and_wrong_methods(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, queue=IDLE_QUEUE)
    row = insert_rows(tmp_path, ["FORWARDED"])[0]
    for method, path, status, allow in [
        ("GET", "/nope", 404, None),
        ("GET", "/api", 404, None),
        ("POST", "/api/nope", 404, None),
        ("PATCH", "/api/config", 405, "GET,HEAD,PUT"),
        ("DELETE", "/api/config", 405, "GET,HEAD,PUT"),
        ("DELETE", "/api/queue/purge", 405, "POST"),
        ("GET", "/api/queue/purge", 405, "POST"),
        ("GET", "/api/echo", 405, "POST"),
        ("POST", "/api/status", 405, "GET,HEAD"),
        ("GET", f"/api/queue/{row}", 405, "DELETE"),
        ("GET", f"/api/queue/{row}/retry", 405, "POST"),
    ]:
        answer = api.request(method, path)
        expect(answer, status, body=b"")
        assert answer.headers.get("allow") == allow, (method, path, answer)
    assert state_of(tmp_path, row) == ("FORWARDED", 3, "boom")


def test_log_ring_keeps_the_last_500_lines_oldest_first(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path)
    first = api.get("/api/logs")
    expect(first, 200, JSON)
    lines = first.json()
    assert first.body == compact(lines)
    for needle in ("Loaded configuration", "Queue ready", "Vevuvud running"):
        assert sum(needle in line for line in lines) == 1, (needle, lines)
    order = [next(n for n, line in enumerate(lines) if needle in line)
             for needle in ("Loaded configuration", "Queue ready", "Vevuvud running")]
    assert order == sorted(order), lines
    assert lines == proxy.stdout_lines[:len(lines)]

    # Every association logs one line naming its calling title, so the ring's contents can be checked in order.
    scp_port = config["scp"]["port"]
    for number in range(520):
        with Association.request("127.0.0.1", scp_port, calling_ae=f"RING{number:03d}") as assoc:
            assoc.release()
    proxy.wait_for_line("calling_ae=RING519 ")

    lines = api.get("/api/logs").json()
    assert len(lines) == 500
    assert lines == proxy.stdout_lines[-500:]
    assert lines[-1].endswith("association established calling_ae=RING519 called_ae=ANY-SCP"), lines[-1]
    assert not any("Loaded configuration" in line for line in lines)


# --- echo -----------------------------------------------------------------------------------------


def test_echo_tries_every_enabled_route_in_order_as_the_proxy(tmp_path, start_proxy):
    with FakeScp(ae_title=None) as live, FakeScp(ae_title=None, reject=(1, 1, 7)) as refusing, \
            FakeScp(ae_title=None) as unused:
        down = closed_port()
        routes = [
            route("down", down, "DOWN"),
            route("live", live.port, "LIVE", calling_ae_mode="preserve", calling_ae="OTHER",
                  called_ae_mode="preserve"),
            route("off", unused.port, "OFF", enabled=False),
            route("refusing", refusing.port, "REFUSER"),
            route("live-again", live.port, "LIVE2", calling_ae="OUT_FIXED"),
        ]
        proxy, config, api = start(start_proxy, tmp_path, routes=routes, queue=IDLE_QUEUE)

        answer = api.request("POST", "/api/echo")
        expect(answer, 200, JSON)
        results = answer.json()
        assert answer.body == compact(results)
        assert [(r["route"], r["dest"], r["ok"]) for r in results] == [
            ("down", f"DOWN@127.0.0.1:{down}", False),
            ("live", f"LIVE@127.0.0.1:{live.port}", True),
            ("refusing", f"REFUSER@127.0.0.1:{refusing.port}", False),
            ("live-again", f"LIVE2@127.0.0.1:{live.port}", True),
        ]
        assert all(list(r) == ["route", "dest", "ok", "detail"] for r in results), results
        assert results[0]["detail"].startswith(f"failed to connect to 127.0.0.1:{down}: "), results[0]
        assert results[1]["detail"] == results[3]["detail"] == "C-ECHO ok"
        assert results[2]["detail"], results[2]

        records = live.wait_associations(2)
        # Whatever the route's modes and titles, the echo introduces itself with the proxy's own title.
        assert [(r.calling_ae, r.called_ae, len(r.echoes), len(r.stores)) for r in records] == [
            ("DICOM_ROUTER", "LIVE", 1, 0), ("DICOM_ROUTER", "LIVE2", 1, 0)]
        assert [r.calling_ae for r in refusing.wait_associations(1)] == ["DICOM_ROUTER"]
        assert unused.associations == []

        everything_off = api.get("/api/config").json()
        for item in everything_off["routes"]:
            item["enabled"] = False
        expect(api.put_config(everything_off), 200, JSON, '{"ok":true}')
        expect(api.request("POST", "/api/echo"), 200, JSON, b"[]")
        assert len(live.associations) == 2


# --- cross-site safety ----------------------------------------------------------------------------


def test_cross_site_requests_are_refused_and_change_nothing(tmp_path, start_proxy):
    proxy, config, api = start(start_proxy, tmp_path, routes=[route("down", closed_port(), "DOWN")],
                               queue=IDLE_QUEUE)
    port = api.port
    path = tmp_path / "vevuvud.json"
    failed, forwarded = insert_rows(tmp_path, ["FAILED", "FORWARDED"])
    changed = api.get("/api/config").json()
    changed["scp"]["ae_title"] = "CHANGED"
    changed_body = json.dumps(changed)
    other_port = port + 1 if port < 65535 else port - 1

    def snapshot():
        return listing_rows(tmp_path), path.read_bytes(), api.get("/api/config").body

    before = snapshot()
    evil = {"Origin": "http://evil.example"}
    put = {"Content-Type": JSON}
    refused = [
        # (method, path, body, headers, Host header or None for the served one)
        ("POST", "/api/queue/purge", None, evil, None),
        ("POST", "/api/queue/purge", None, {"Origin": f"http://127.0.0.1:{other_port}"}, None),
        ("POST", "/api/queue/purge", None, {"Origin": "null"}, None),
        ("POST", "/api/queue/purge", None, {"Origin": f"http://localhost:{port}"}, None),
        ("POST", f"/api/queue/{failed}/retry", None, evil, None),
        ("DELETE", f"/api/queue/{forwarded}", None, evil, None),
        ("PUT", "/api/config", changed_body, {**put, **evil}, None),
        ("POST", "/api/echo", None, evil, None),
        # A page on another name that resolves to this machine (DNS rebinding) may not even read.
        ("GET", "/api/status", None, {}, "evil.example"),
        ("GET", "/api/config", None, {}, f"attacker.test:{port}"),
        ("GET", "/", None, {}, f"localhost.evil.example:{port}"),
        ("POST", "/api/queue/purge", None, {}, f"evil.example:{port}"),
        ("PUT", "/api/config", changed_body, put, f"attacker.test:{port}"),
    ]
    for method, target, body, headers, host in refused:
        answer = api.request(method, target, body=body, headers=headers, host=host)
        expect(answer, 403, TEXT)
        assert answer.body, (method, target, headers, host)
        assert snapshot() == before, (method, target, headers, host)
    assert not any("Config updated" in line for line in proxy.stdout_lines)

    for host in (f"localhost:{port}", f"127.0.0.1:{port}", f"[::1]:{port}", "localhost"):
        expect(api.get("/api/status", host=host), 200, JSON)

    # The console's own origin, and scripts that send none, may change things.
    expect(api.request("POST", f"/api/queue/{failed}/retry", headers={"Origin": api.origin}), 200, JSON, '{"ok":true}')
    expect(api.request("POST", "/api/queue/purge", headers={"Origin": api.origin}), 200, JSON, '{"removed":1}')
    expect(api.request("POST", "/api/queue/purge", headers={"Origin": f"http://localhost:{port}"},
                       host=f"localhost:{port}"), 200, JSON, '{"removed":0}')
    expect(api.put_config(changed_body, headers={"Origin": api.origin}), 200, JSON, '{"ok":true}')
    assert json.loads(path.read_text())["scp"]["ae_title"] == "CHANGED"
    expect(api.request("DELETE", f"/api/queue/{failed}"), 200, JSON, '{"ok":true}')
    assert listing_rows(tmp_path) == []
