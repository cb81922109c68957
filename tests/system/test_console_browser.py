"""The web console in a real browser (Debian's headless Chromium through chromedriver) against
the real binary: dashboard counters and routes, C-ECHO results, the queue view and its actions,
the configuration editor and the log view. Every tab is also saved as a screenshot under
tests/artifacts/ so a person can look at how it renders."""
import json
import os
import re
import shutil
import sqlite3
import tempfile
import time
import urllib.request
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import pytest
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from conftest import free_port, launch, wait_until
from dicom_files import encode_dataset, make_dataset, new_uid
from dicom_ul import EXPLICIT_LE, SECONDARY_CAPTURE, Association
from fake_scp import Abort, FakeScp, Respond

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"
CONTROL_LISTENING = "Control-plane listening"
STATES = ["RECEIVED", "FORWARDING", "FORWARDED", "SENT_UNCONFIRMED", "FAILED", "EXPIRED"]
TERMINAL = {"FORWARDED", "SENT_UNCONFIRMED", "EXPIRED"}
# A route name that is also markup: the page must show it as text, never build elements from it.
MARKUP_ROUTE = '<b>bold</b> & "q"'
GREEN = "rgb(49, 196, 141)"
RED = "rgb(242, 109, 109)"

# The API is reached directly, never through a proxy the environment might name.
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def api(base, path, method="GET", body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    with _direct.open(request, timeout=20) as response:
        return json.loads(response.read().decode())



def db_rows(data_dir: Path):
    """{id: (sop, route, state, attempts)} straight from the proxy's database."""
    db = sqlite3.connect(data_dir / "queue.db", timeout=10)
    try:
        return {row[0]: row[1:] for row in db.execute(
            "SELECT id, sop_instance_uid, route_name, state, attempts FROM queue_items ORDER BY id")}
    finally:
        db.close()


def db_states(data_dir: Path) -> Counter:
    return Counter(row[2] for row in db_rows(data_dir).values())


def store_objects(scp_port, uids):
    """Sends one small object per UID over a single association; each must be accepted."""
    with Association.request("127.0.0.1", scp_port, calling_ae="MODALITY", called_ae="DICOM_ROUTER",
                             contexts=[(1, SECONDARY_CAPTURE, [EXPLICIT_LE])]) as assoc:
        for number, uid in enumerate(uids, 1):
            dataset = encode_dataset(make_dataset(SECONDARY_CAPTURE, uid, EXPLICIT_LE, size_bytes=1024))
            assert assoc.c_store(1, SECONDARY_CAPTURE, uid, dataset, message_id=number).status == 0
        assoc.release()


def echo_as(scp_port, calling_ae):
    """One verification association to the proxy's own listener, which logs it."""
    with Association.request("127.0.0.1", scp_port, calling_ae=calling_ae, called_ae="DICOM_ROUTER") as assoc:
        assert assoc.c_echo() == 0
        assoc.release()


def start_console_proxy(start_proxy, data_dir: Path, **overrides):
    proxy, config = launch(start_proxy, data_dir, **overrides)
    proxy.wait_for_line(CONTROL_LISTENING)
    return proxy, config, f"http://127.0.0.1:{config['control']['port']}"


# --- The browser --------------------------------------------------------------------

# Records every fetch the page makes, and how many are still waiting for an answer, so a test can
# tell "the page sent nothing" from "the page has not got round to it yet".
FETCH_SPY = """
if (!window.__calls) {
  window.__calls = [];
  window.__pending = 0;
  const original = window.fetch.bind(window);
  window.fetch = (input, init) => {
    window.__calls.push({ url: String(input), method: (init && init.method) || 'GET' });
    window.__pending++;
    return original(input, init).finally(() => { window.__pending--; });
  };
}
"""

# Cell texts of a table body, read in one go: the route table is rebuilt every two seconds, so
# element-by-element reads could straddle a rebuild.
TABLE_TEXT = """
return Array.from(document.getElementById(arguments[0]).rows,
                  tr => Array.from(tr.cells, td => td.textContent));
"""

ECHO_CELLS = """
return Array.from(document.getElementById('routes').rows, tr => {
  const cell = tr.cells[5];
  const dot = cell.querySelector('.dot');
  return { route: cell.dataset.route, id: cell.id, text: cell.textContent,
           dot: dot ? dot.className : null, color: dot ? getComputedStyle(dot).backgroundColor : null };
});
"""

NETWORK_ERROR = re.compile(r"^(\S+) - Failed to load resource: the server responded with a status of (\d{3})")


class Console:
    """The console page in one Chromium, with the checks every test needs."""

    def __init__(self, driver):
        self.driver = driver

    def open(self, base):
        self.driver.get(base + "/")
        self.wait(lambda d: d.find_element(By.ID, "scpInfo").text.startswith("SCP "), what="the status header")
        self.driver.execute_script(FETCH_SPY)

    def wait(self, condition, timeout=10.0, what="condition"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(condition)
        except TimeoutException:
            # what may be a function, so the message tells what was seen at the end, not at the start.
            raise AssertionError(f"timed out after {timeout}s waiting for {what() if callable(what) else what}") from None

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).get_attribute("textContent")

    def table(self, body_id):
        return self.driver.execute_script(TABLE_TEXT, body_id)

    def tab(self, name):
        self.driver.find_element(By.CSS_SELECTOR, f"nav button[data-tab='{name}']").click()
        self.wait(lambda d: d.find_element(By.ID, name).is_displayed(), what=f"the {name} section")
        shown = [s.get_attribute("id") for s in self.driver.find_elements(By.CSS_SELECTOR, "main section")
                 if s.is_displayed()]
        assert shown == [name]
        active = self.driver.find_elements(By.CSS_SELECTOR, "nav button.active")
        assert [b.get_attribute("data-tab") for b in active] == [name]

    def calls(self):
        return self.driver.execute_script("return window.__calls.slice()")

    def pending(self):
        return self.driver.execute_script("return window.__pending")

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"console-{name}.png"
        assert self.driver.save_screenshot(str(path)), path
        return path

    def assert_no_script_errors(self, expected_http=()):
        """Fails on any error the page logged since the last call, except the failed loads the test
        caused on purpose: expected_http holds (path fragment, status) pairs."""
        problems = []
        for entry in self.driver.get_log("browser"):
            if entry["source"] == "network":
                found = NETWORK_ERROR.match(entry["message"])
                if found and any(frag in found.group(1) and int(found.group(2)) == status
                                 for frag, status in expected_http):
                    continue
            if entry["level"] in ("SEVERE", "WARNING") or entry["source"] == "javascript":
                problems.append(entry)
        assert not problems, problems


@pytest.fixture
def console():
    for path in (CHROMIUM, CHROMEDRIVER):
        # CI installs both, so a missing one is a broken machine, not a reason to skip.
        assert os.access(path, os.X_OK), f"{path} is missing: install the chromium and chromium-driver packages"
    profile = tempfile.mkdtemp(prefix="vevuvud-chromium-")
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1280,900"):
        options.add_argument(flag)
    options.ignore_local_proxy_environment_variables()
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = None
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        driver.set_page_load_timeout(20)
        driver.set_script_timeout(20)
        yield Console(driver)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


# --- A proxy with rows in several states ------------------------------------------------


@pytest.fixture
def routed(tmp_path, start_proxy):
    """A proxy with three routes: "archive" to a scripted destination, MARKUP_ROUTE to a closed
    port, and "off", disabled. Five objects were sent; the destination accepted three, refused one
    with a failure status and aborted on one after receiving it, so the queue holds
    FORWARDED 3, SENT_UNCONFIRMED 1 and FAILED 6 (five to the closed port, one refused)."""
    outcome = {}  # SOP instance UID -> what the destination does with it; absent: accept
    destination = FakeScp(behaviour=lambda message: outcome.get(message.sop_instance), ae_title=None).start()
    proxy = None
    try:
        closed_port, off_port = free_port(), free_port()
        routes = [
            {"name": "archive", "dest": {"host": "127.0.0.1", "port": destination.port, "ae_title": "ARCHIVE"}},
            {"name": MARKUP_ROUTE, "dest": {"host": "127.0.0.1", "port": closed_port, "ae_title": "NOWHERE"},
             "calling_ae_mode": "preserve"},
            {"name": "off", "enabled": False, "dest": {"host": "127.0.0.1", "port": off_port, "ae_title": "OFF"},
             "called_ae_mode": "preserve"},
        ]
        # Polled every second, and a failed row waits an hour: FAILED rows stay FAILED for the test.
        queue = {"poll_interval_secs": 1, "backoff_initial_secs": 3600, "backoff_max_secs": 3600}
        data_dir = tmp_path / "proxy"
        proxy, config, base = start_console_proxy(start_proxy, data_dir, routes=routes, queue=queue)

        uids = [new_uid() for _ in range(5)]
        outcome[uids[3]] = Respond(status=0xA700, comment="out of resources")
        outcome[uids[4]] = Abort()
        store_objects(config["scp"]["port"], uids)
        expected = Counter({"FORWARDED": 3, "SENT_UNCONFIRMED": 1, "FAILED": 6})
        wait_until(lambda: db_states(data_dir) == expected, timeout=20,
                   what=lambda: f"queue states {dict(expected)} (last seen {dict(db_states(data_dir))})")

        yield SimpleNamespace(proxy=proxy, config=config, base=base, data_dir=data_dir, destination=destination,
                              outcome=outcome, uids=uids, closed_port=closed_port, off_port=off_port)
    finally:
        if proxy is not None:
            proxy.kill()
        destination.stop()


# --- The tests ---------------------------------------------------------------------------


def test_dashboard_shows_header_counters_and_routes_as_text(routed, console):
    console.open(routed.base)
    scp = routed.config["scp"]
    assert console.text("scpInfo") == f"SCP DICOM_ROUTER @ 127.0.0.1:{scp['port']} \u00b7 v1"

    def counters():
        return console.driver.execute_script(
            "return Array.from(document.querySelectorAll('#kpis .kpi'),"
            " k => [k.querySelector('span').textContent, k.querySelector('b').textContent]);")

    expected = [["RECEIVED", "0"], ["FORWARDING", "0"], ["FORWARDED", "3"], ["SENT_UNCONFIRMED", "1"],
                ["FAILED", "6"], ["EXPIRED", "0"]]
    console.wait(lambda d: counters() == expected, what=lambda: f"counters {expected} (last seen {counters()})")

    rows = console.table("routes")
    assert rows == [
        ["archive", f"ARCHIVE@127.0.0.1:{routed.destination.port}", "fixed", "fixed", "sim", "\u2014"],
        [MARKUP_ROUTE, f"NOWHERE@127.0.0.1:{routed.closed_port}", "preserve", "fixed", "sim", "\u2014"],
        ["off", f"OFF@127.0.0.1:{routed.off_port}", "fixed", "preserve", "n\u00e3o", "\u2014"],
    ]
    # The markup in the name stayed text: no element was made from it.
    assert console.driver.find_elements(By.CSS_SELECTOR, "#routes b") == []
    tags = console.driver.execute_script(
        "return Array.from(document.querySelectorAll('#routes *'), e => e.tagName.toLowerCase());")
    assert set(tags) <= {"tr", "td", "span"}, tags

    # The counters follow the queue by themselves: one more object, one more row on each route.
    store_objects(scp["port"], [new_uid()])
    expected[2][1], expected[4][1] = "4", "7"
    console.wait(lambda d: counters() == expected, timeout=15, what=lambda: f"counters {expected} (last seen {counters()})")
    assert db_states(routed.data_dir) == Counter({"FORWARDED": 4, "SENT_UNCONFIRMED": 1, "FAILED": 7})

    console.assert_no_script_errors()


def test_echo_results_land_in_each_routes_row_and_survive_the_refresh(routed, console):
    console.open(routed.base)
    console.wait(lambda d: len(console.table("routes")) == 3, what="the route table")
    assert [c["dot"] for c in console.driver.execute_script(ECHO_CELLS)] == [None, None, None]

    console.driver.find_element(By.ID, "echoBtn").click()
    console.wait(lambda d: console.driver.execute_script(ECHO_CELLS)[1]["dot"] is not None, timeout=20,
                 what="the C-ECHO results")
    assert console.text("echoMsg") == ""
    # The server's own answer: the page must show each route's detail word for word.
    answers = {r["route"]: r for r in api(routed.base, "/api/echo", method="POST")}
    refused = answers[MARKUP_ROUTE]["detail"]
    assert answers[MARKUP_ROUTE]["ok"] is False and str(routed.closed_port) in refused, answers

    def check_cells():
        archive, markup, off = console.driver.execute_script(ECHO_CELLS)
        assert archive == {"route": "archive", "id": "echo-archive", "text": "C-ECHO ok", "dot": "dot ok",
                           "color": GREEN}
        assert markup == {"route": MARKUP_ROUTE, "id": "echo-" + MARKUP_ROUTE, "text": refused, "dot": "dot bad",
                          "color": RED}
        # A disabled route is not tested and keeps its placeholder.
        assert off == {"route": "off", "id": "echo-off", "text": "\u2014", "dot": None, "color": None}
        assert console.driver.find_elements(By.CSS_SELECTOR, "#routes b") == []

    check_cells()
    # The echo reached the destination itself (the page's run and the test's own).
    assert sum(len(a.echoes) for a in routed.destination.associations) >= 2

    # The table is rebuilt from /api/status every two seconds; wait until that has happened (the
    # old row is gone from the document) and for a little more, then the results must still be there.
    first_row = console.driver.find_element(By.CSS_SELECTOR, "#routes tr")
    console.wait(EC.staleness_of(first_row), timeout=6, what="the status refresh to rebuild the route table")
    time.sleep(2.6)
    check_cells()
    console.screenshot("dashboard")
    console.assert_no_script_errors()


def test_queue_tab_lists_newest_first_and_its_actions_work(routed, console, tmp_path, start_proxy):
    console.open(routed.base)
    console.tab("queue")
    console.wait(lambda d: len(console.table("qbody")) == 10, what="ten queue rows")

    listed = api(routed.base, "/api/queue?limit=300")
    rows = console.table("qbody")
    ids = [int(r[0]) for r in rows]
    assert ids == sorted(db_rows(routed.data_dir), reverse=True), "rows are not newest first"
    assert rows == [
        [str(it["id"]), it["sop_instance_uid"], it["route_name"], it["dest_key"], it["state"], str(it["attempts"]),
         it["error"] or "", "retry del"]
        for it in listed
    ]
    pills = console.driver.execute_script(
        "return Array.from(document.querySelectorAll('#qbody tr'), tr => {"
        " const p = tr.cells[4].querySelector('.pill'); return [p.className, p.textContent]; });")
    assert pills == [[f"pill s-{it['state']}", it["state"]] for it in listed]
    titles = [e.get_attribute("title") for e in console.driver.find_elements(By.CSS_SELECTOR, "#qbody .errtext")]
    assert titles == [it["error"] or "" for it in listed]
    assert console.driver.find_elements(By.CSS_SELECTOR, "#qbody b") == []
    console.screenshot("fila")

    def row_of(uid, route):
        return next(it["id"] for it in api(routed.base, "/api/queue?limit=300")
                    if it["sop_instance_uid"] == uid and it["route_name"] == route)

    def button(action, item_id):
        return console.driver.find_element(By.CSS_SELECTOR, f"#qbody button[data-act='{action}'][data-id='{item_id}']")

    def state_shown(item_id):
        for r in console.table("qbody"):
            if r[0] == str(item_id):
                return r[4]
        return None

    # A forwarded row cannot be retried: the server's refusal is shown, the row stays as it was.
    forwarded = row_of(routed.uids[0], "archive")
    button("retry", forwarded).click()
    console.wait(lambda d: console.text("queueMsg") == "erro: item not found or already forwarded",
                 what=lambda: f"the retry refusal (queueMsg {console.text('queueMsg')!r})")
    assert db_rows(routed.data_dir)[forwarded][2] == "FORWARDED"

    # A refused row is retried once the destination accepts it again.
    refused = row_of(routed.uids[3], "archive")
    assert state_shown(refused) == "FAILED"
    del routed.outcome[routed.uids[3]]
    button("retry", refused).click()

    def forwarded_after_retry(d):
        if state_shown(refused) == "FORWARDED":
            return True
        d.find_element(By.ID, "queueReload").click()
        return False

    console.wait(forwarded_after_retry, timeout=15, what="the retried row to be forwarded")
    # A retry starts the row afresh: its failed attempt no longer counts.
    assert db_rows(routed.data_dir)[refused][2:] == ("FORWARDED", 0)

    # "del" removes exactly that row.
    doomed = row_of(routed.uids[1], MARKUP_ROUTE)
    before = db_rows(routed.data_dir)
    button("del", doomed).click()
    console.wait(lambda d: state_shown(doomed) is None, what="the deleted row to leave the table")
    after = db_rows(routed.data_dir)
    assert doomed not in after and len(after) == len(before) - 1

    # Purge asks first; cancelled, nothing is sent and nothing changes.
    purge_prompt = "Remover todos os itens terminais (FORWARDED/EXPIRED/SENT_UNCONFIRMED)?"
    console.driver.execute_script("window.__calls.length = 0")
    console.driver.find_element(By.ID, "purgeBtn").click()
    alert = console.wait(EC.alert_is_present(), timeout=5, what="the purge confirmation")
    assert alert.text == purge_prompt
    alert.dismiss()
    # The page would have called fetch in the same task as the dialog returned, so by now it is recorded.
    assert [c for c in console.calls() if "purge" in c["url"]] == []
    assert db_rows(routed.data_dir) == after
    assert "removidos" not in console.text("queueMsg")

    terminal = sum(1 for row in after.values() if row[2] in TERMINAL)
    assert terminal == 5  # four forwarded, one unconfirmed
    console.driver.find_element(By.ID, "purgeBtn").click()
    alert = console.wait(EC.alert_is_present(), timeout=5, what="the purge confirmation")
    assert alert.text == purge_prompt
    alert.accept()
    console.wait(lambda d: console.text("queueMsg") == f"{terminal} removidos",
                 what=lambda: f"'{terminal} removidos' (queueMsg {console.text('queueMsg')!r})")
    remaining = db_rows(routed.data_dir)
    assert {row[2] for row in remaining.values()} == {"FAILED"}
    console.wait(lambda d: sorted(int(r[0]) for r in console.table("qbody")) == sorted(remaining),
                 what="the table to show only the rows left")

    console.assert_no_script_errors(expected_http=[("/api/queue/", 404)])

    # A proxy that never received anything says so.
    empty_proxy, _, empty_base = start_console_proxy(start_proxy, tmp_path / "empty")
    try:
        console.open(empty_base)
        console.tab("queue")
        console.wait(lambda d: console.table("qbody") == [["fila vazia"]], what="'fila vazia'")
        cell = console.driver.find_element(By.CSS_SELECTOR, "#qbody td")
        assert cell.get_attribute("colspan") == "8"
        assert console.driver.find_elements(By.CSS_SELECTOR, "#qbody button") == []
    finally:
        empty_proxy.kill()
    console.assert_no_script_errors()


def test_config_tab_edits_validates_and_applies(tmp_path, start_proxy, console):
    # A non-ASCII name and a markup name make the round trip through the editor show encoding slips.
    routes = [
        {"name": "Tom\u00f3grafo sala 2", "dest": {"host": "127.0.0.1", "port": free_port(), "ae_title": "CT2"}},
        {"name": MARKUP_ROUTE, "enabled": False, "dest": {"host": "127.0.0.1", "port": free_port(), "ae_title": "X"}},
    ]
    data_dir = tmp_path / "proxy"
    proxy, config, base = start_console_proxy(start_proxy, data_dir, routes=routes)
    config_file = data_dir / "vevuvud.json"
    console.open(base)
    console.tab("config")

    served = api(base, "/api/config")
    pretty = json.dumps(served, indent=2, ensure_ascii=False)
    editor = console.driver.find_element(By.ID, "cfgText")
    console.wait(lambda d: editor.get_attribute("value") == pretty,
                 what="the editor to hold the configuration, pretty-printed")
    message = console.driver.find_element(By.ID, "cfgMsg")
    assert not message.is_displayed()

    def save(text):
        console.driver.execute_script("window.__calls.length = 0")
        editor.clear()
        editor.send_keys(text)
        assert editor.get_attribute("value") == text
        console.driver.find_element(By.ID, "cfgSave").click()

    def shown_message(prefix):
        console.wait(lambda d: message.get_attribute("textContent").startswith(prefix),
                     what=lambda: f"a message starting {prefix!r} (shown: {message.get_attribute('textContent')!r})")
        assert message.is_displayed()
        return message.get_attribute("textContent"), message.get_attribute("class")

    # Text that is not JSON never leaves the page.
    on_disk = config_file.read_bytes()
    save('{"version": 1, "scp": {')
    text, cls = shown_message("JSON inv\u00e1lido: ")
    assert cls == "msg err" and len(text) > len("JSON inv\u00e1lido: ")
    assert [c for c in console.calls() if c["method"] == "PUT"] == []
    assert config_file.read_bytes() == on_disk

    # A version the server does not know: its own reason is shown and nothing is saved.
    save(json.dumps(dict(served, version=2)))
    text, cls = shown_message("erro: invalid config: ")
    assert cls == "msg err" and "version 2" in text, text
    assert config_file.read_bytes() == on_disk
    assert api(base, "/api/config") == served

    # Reloading throws the edit away and clears the message.
    console.driver.find_element(By.ID, "cfgReload").click()
    console.wait(lambda d: editor.get_attribute("value") == pretty and not message.is_displayed(),
                 what="the editor to be reloaded")

    # A valid change is saved, applied, and the header follows it.
    changed = json.loads(json.dumps(served))
    changed["scp"]["ae_title"] = "NEW_ROUTER"
    save(json.dumps(changed, ensure_ascii=False))
    text, cls = shown_message("Config salva")
    assert (text, cls) == ("Config salva e aplicada.", "msg ok")
    header = f"SCP NEW_ROUTER @ 127.0.0.1:{config['scp']['port']} \u00b7 v1"
    console.wait(lambda d: console.text("scpInfo") == header,
                 what=lambda: f"the header {header!r} (shown: {console.text('scpInfo')!r})")
    assert api(base, "/api/config") == changed
    assert json.loads(config_file.read_text())["scp"]["ae_title"] == "NEW_ROUTER"
    assert json.loads(config_file.read_text())["routes"][0]["name"] == "Tom\u00f3grafo sala 2"
    proxy.wait_for_line("Config updated via control-plane")
    console.screenshot("config")

    # Reloading now shows what the server holds, the change included.
    console.driver.find_element(By.ID, "cfgReload").click()
    reloaded = json.dumps(changed, indent=2, ensure_ascii=False)
    console.wait(lambda d: editor.get_attribute("value") == reloaded and not message.is_displayed(),
                 what="the editor to show the saved configuration")

    console.assert_no_script_errors(expected_http=[("/api/config", 400)])


def test_config_editor_keeps_large_integers_exactly(tmp_path, start_proxy, console):
    # The largest allowed retention, a natural way to say "keep finished rows for ever"; the proxy
    # itself accepts and serves it exactly.
    forever = 2**64 - 1
    data_dir = tmp_path / "proxy"
    proxy, config, base = start_console_proxy(start_proxy, data_dir, queue={"retention_secs": forever})
    assert api(base, "/api/config")["queue"]["retention_secs"] == forever
    console.open(base)
    console.tab("config")
    editor = console.driver.find_element(By.ID, "cfgText")
    console.wait(lambda d: '"ae_title": "DICOM_ROUTER"' in editor.get_attribute("value"), what="the configuration")

    # The user edits one field and leaves the rest as the page showed it.
    edited = editor.get_attribute("value").replace('"ae_title": "DICOM_ROUTER"', '"ae_title": "EDITED"', 1)
    editor.clear()
    editor.send_keys(edited)
    console.driver.find_element(By.ID, "cfgSave").click()
    message = console.driver.find_element(By.ID, "cfgMsg")
    console.wait(lambda d: message.get_attribute("textContent") != "", what="the save to answer")
    assert message.get_attribute("textContent") == "Config salva e aplicada."
    saved = json.loads((data_dir / "vevuvud.json").read_text())
    assert saved["scp"]["ae_title"] == "EDITED"
    assert saved["queue"]["retention_secs"] == forever
    assert f'"retention_secs": {forever}' in editor.get_attribute("value")
    console.assert_no_script_errors()


def test_logs_tab_refreshes_by_itself_only_while_auto_refresh_is_on(tmp_path, start_proxy, console):
    data_dir = tmp_path / "proxy"
    proxy, config, base = start_console_proxy(start_proxy, data_dir)
    scp_port = config["scp"]["port"]
    console.open(base)
    console.tab("logs")
    console.wait(lambda d: "Queue ready" in console.text("logbox"), what="the start-up lines in the log box")
    auto = console.driver.find_element(By.ID, "autolog")
    assert auto.is_selected()

    def served_logs():
        return "\n".join(api(base, "/api/logs"))

    # With auto refresh on, a new event shows up without touching anything.
    echo_as(scp_port, "PROBE_AUTO")
    console.wait(lambda d: "calling_ae=PROBE_AUTO" in console.text("logbox"), timeout=10,
                 what="the new association in the log box")

    # Off: first let any refresh already on its way come back, so what follows cannot be its doing.
    auto.click()
    assert not auto.is_selected()
    console.wait(lambda d: console.pending() == 0, what="pending requests to finish")
    console.driver.execute_script("window.__calls.length = 0")
    echo_as(scp_port, "PROBE_MANUAL")
    wait_until(lambda: "calling_ae=PROBE_MANUAL" in served_logs(), what="the server to log the association")
    # Longer than the page's two-second refresh period: a refresh, had one run, would have shown it.
    time.sleep(3.0)
    assert "calling_ae=PROBE_MANUAL" not in console.text("logbox")
    assert [c for c in console.calls() if "/api/logs" in c["url"]] == []
    # The status refresh keeps running meanwhile: the timer is alive, it just leaves the logs alone.
    assert any("/api/status" in c["url"] for c in console.calls())

    console.driver.find_element(By.ID, "logsReload").click()
    console.wait(lambda d: "calling_ae=PROBE_MANUAL" in console.text("logbox"), what="the log box after Atualizar")
    box = console.text("logbox")
    assert "Queue ready" in box and "calling_ae=PROBE_AUTO" in box
    console.screenshot("logs")
    console.assert_no_script_errors()
