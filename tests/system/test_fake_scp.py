"""Checks fake_scp, the scriptable DICOM destination, against DCMTK's echoscu and
storescu, and its reassembly and answers against the dicom_ul client.

If these pass, a failure seen through the fake elsewhere points at the sender
under test rather than at the fake.
"""
import subprocess

import pydicom
import pytest
from pydicom.filereader import read_file_meta_info

from dicom_files import (
    EXPLICIT_BE, EXPLICIT_LE, IMPLICIT_LE, JPEG_BASELINE, SECONDARY_CAPTURE, dataset_bytes, encode_dataset,
    make_dataset, new_uid, write_part10,
)
from dicom_ul import (
    A_ASSOCIATE_AC, A_ASSOCIATE_RQ, A_RELEASE_RP, A_RELEASE_RQ, C_ECHO_RQ, DATA_SET_TYPE, MESSAGE_ID_RESPONDED_TO,
    NO_DATA_SET, P_DATA_TF, STATUS, VERIFICATION, Aborted, Association, ConnectionClosed, command_set,
    store_command,
)
from fake_scp import (
    ABORT, CLOSE, REJECTED, RELEASE, SCP_ABORT, SCP_CLOSE, STOPPED, Abort, Close, FakeScp, NoResponse, Pdv,
    Respond, accept_only, refuse_all,
)


def run_tool(*args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


def echoscu(scp, *options):
    return run_tool("echoscu", "-v", "-to", "10", "-ta", "10", "-td", "10", *options, "127.0.0.1", str(scp.port))


def storescu(scp, path, *options, dimse_timeout=10):
    """storescu proposing only the contexts the file needs (-R), with debug output (-d) to read answers from."""
    return run_tool("storescu", "-d", "-R", "-to", "10", "-ta", "10", "-td", str(dimse_timeout), *options,
                    "127.0.0.1", str(scp.port), str(path))


def sample_file(tmp_path, transfer_syntax=EXPLICIT_LE, size=40000):
    uid = new_uid()
    return uid, write_part10(tmp_path / f"{uid}.dcm", make_dataset(SECONDARY_CAPTURE, uid, transfer_syntax, size))


def data_pdvs(record, pc_id):
    return [pdv for pdu in record.pdata for pdv in pdu.pdvs if not pdv.is_command and pdv.pc_id == pc_id]


# --- DCMTK clients ---------------------------------------------------------------


@pytest.mark.parametrize("status, report", [
    (0x0000, "Received Echo Response (Success)"),
    (0x0110, "Received Echo Response (Unknown Status: 0x110)"),  # echoscu reports it but still exits 0
])
def test_echoscu_reads_our_status(status, report):
    with FakeScp(behaviour=Respond(status=status)) as scp:
        code, output = echoscu(scp, "-aet", "PROBE", "-aec", "DEST")
        record, = scp.wait_associations(1)
    assert code == 0, output
    assert report in output
    assert (record.calling_ae, record.called_ae) == ("PROBE", "DEST")
    assert record.contexts == [(1, VERIFICATION, [IMPLICIT_LE])] and record.accepted == {1: IMPLICIT_LE}
    assert [m.message_id for m in record.echoes] == [1] and record.echoes[0].dataset is None
    assert [p.type for p in record.pdus] == [A_ASSOCIATE_RQ, P_DATA_TF, A_RELEASE_RQ]
    assert [p.type for p in record.sent_pdus] == [A_ASSOCIATE_AC, P_DATA_TF, A_RELEASE_RP]
    assert record.ended == RELEASE and record.violations == []


@pytest.mark.parametrize("options, rejection, report", [
    ({"ae_title": "OTHER"}, (1, 1, 7), "Reason: Called AE Title Not Recognized"),
    ({"reject": (2, 3, 1)}, (2, 3, 1), "Reason: Temporary Congestion"),
    ({"reject": lambda record: (1, 1, 3) if record.calling_ae == "PROBE" else None}, (1, 1, 3),
     "Reason: Calling AE Title Not Recognized"),
], ids=["called-ae", "fixed", "rule"])
def test_rejection_reaches_echoscu(options, rejection, report):
    with FakeScp(**options) as scp:
        code, output = echoscu(scp, "-aet", "PROBE", "-aec", "DEST")
        record, = scp.wait_associations(1)
    assert code != 0 and "Association Rejected" in output and report in output, output
    assert record.rejected == rejection and record.ended == REJECTED
    assert record.messages == [] and record.accepted == {}


@pytest.mark.parametrize("max_pdu", [16384, 4096])
def test_storescu_object_arrives_unchanged(tmp_path, max_pdu):
    uid, path = sample_file(tmp_path)
    with FakeScp(max_pdu=max_pdu) as scp:
        code, output = storescu(scp, path, "-xe", "-aet", "SENDER", "-aec", "DEST")
        record, = scp.wait_associations(1)
    assert code == 0, output
    assert (record.calling_ae, record.called_ae) == ("SENDER", "DEST")
    store, = record.stores
    assert store.dataset == dataset_bytes(path)
    assert (store.sop_class, store.sop_instance, store.message_id) == (SECONDARY_CAPTURE, uid, 1)
    assert store.transfer_syntax == EXPLICIT_LE and store.command.us(DATA_SET_TYPE) != NO_DATA_SET
    assert record.ended == RELEASE and record.violations == []

    # The PDU log must account for every byte, and show the sender kept to our limit.
    assert all(pdu.length <= max_pdu for pdu in record.pdata)
    fragments = data_pdvs(record, store.pc_id)
    assert sum(pdv.length for pdv in fragments) == len(store.dataset)
    assert [pdv.is_last for pdv in fragments] == [False] * (len(fragments) - 1) + [True]
    assert len(fragments) >= len(store.dataset) // max_pdu + 1

    (tmp_path / "saved").mkdir()
    saved, = scp.save(tmp_path / "saved")
    assert dataset_bytes(saved) == dataset_bytes(path)
    assert read_file_meta_info(saved).TransferSyntaxUID == EXPLICIT_LE
    assert pydicom.dcmread(saved).SOPInstanceUID == uid


STORE_SUCCESS = "DIMSE Status                  : 0x0000: Success"  # as storescu -d prints it

# What storescu makes of each way of answering. Every row first receives the whole
# object; `answers` is how many command PDVs our response took (0: none sent).
ANSWERS = {
    "failure status and comment": (
        {"behaviour": Respond(status=0xA700, comment="Disk full")}, {}, False,
        ["Refused: Out of resources", "(0000,0902) LO [Disk full]"], 1, RELEASE),
    "response over three PDUs": (
        {"behaviour": Respond(split=3)}, {}, True, [STORE_SUCCESS], 3, RELEASE),
    "no status element": (
        {"behaviour": Respond(omit={STATUS})}, {}, False, ["Command Parse Failed: Element: (0000,0900)"], 1, ABORT),
    "wrong command field": (
        {"behaviour": Respond(command_field=0x8021)}, {}, False, ["Unexpected Response Command Field: 0x8021"], 1,
        ABORT),
    "abort": ({"behaviour": Abort()}, {}, False, ["Peer aborted Association"], 0, SCP_ABORT),
    "hang up": ({"behaviour": Close()}, {}, False, ["Peer aborted Association"], 0, SCP_CLOSE),
    "hang up at release": (
        {"on_release": "close"}, {}, False, [STORE_SUCCESS, "Association Release Failed"], 1,
        RELEASE),
    "silence": ({"behaviour": NoResponse()}, {"dimse_timeout": 1}, False, ["DIMSE No data available"], 0, ABORT),
}


@pytest.mark.parametrize("options, tool_options, succeeds, reports, answers, ended", ANSWERS.values(),
                         ids=ANSWERS.keys())
def test_storescu_reads_our_answer(tmp_path, options, tool_options, succeeds, reports, answers, ended):
    uid, path = sample_file(tmp_path, size=4096)
    with FakeScp(**options) as scp:
        code, output = storescu(scp, path, "-xe", "-aec", "DEST", **tool_options)
        record, = scp.wait_associations(1)
    assert (code == 0) == succeeds, output
    for report in reports:
        assert report in output
    store, = record.stores
    assert store.dataset == dataset_bytes(path)
    assert record.ended == ended and record.violations == []
    sent = [pdv for pdu in record.sent_pdus if pdu.type == P_DATA_TF for pdv in pdu.pdvs]
    assert [(pdv.pc_id, pdv.is_command, pdv.is_last) for pdv in sent] == \
        [(store.pc_id, True, False)] * (answers - 1) + [(store.pc_id, True, True)] * (answers > 0)


# storescu -R proposes the file's own syntax on context 1 and, for -xe/-xy, the
# uncompressed syntaxes on context 3 (-xe: big endian, implicit; -xy: all three).
ACCEPT_RULES = {
    "only explicit LE, JPEG file": (
        accept_only(EXPLICIT_LE), JPEG_BASELINE, "-xy", {1: 4, 3: 0}, {3: EXPLICIT_LE},
        "unable to convert dataset from 'JPEG Baseline'"),
    "refuse all": (refuse_all, EXPLICIT_LE, "-xe", {1: 3, 3: 3}, {}, "No Acceptable Presentation Contexts"),
    "our preference over the proposer's": (
        accept_only(IMPLICIT_LE, EXPLICIT_BE), EXPLICIT_LE, "-xe", {1: 4, 3: 0}, {3: IMPLICIT_LE}, None),
}


@pytest.mark.parametrize("rule, transfer_syntax, proposal, results, accepted, failure",
                         ACCEPT_RULES.values(), ids=ACCEPT_RULES.keys())
def test_accept_rules_with_storescu(tmp_path, rule, transfer_syntax, proposal, results, accepted, failure):
    uid, path = sample_file(tmp_path, transfer_syntax, 4096)
    with FakeScp(accept=rule) as scp:
        code, output = storescu(scp, path, proposal, "-aec", "DEST")
        record, = scp.wait_associations(1)
    assert record.results == results and record.accepted == accepted
    if failure:
        assert code != 0 and failure in output, output
        assert record.stores == []
        return
    assert code == 0, output
    store, = record.stores
    # storescu converted the object to the one syntax we took; it must read as such.
    assert store.pc_id == 3 and store.transfer_syntax == IMPLICIT_LE
    converted = pydicom.dcmread(pydicom.filebase.DicomBytesIO(store.dataset), force=True)
    assert converted.SOPInstanceUID == uid and converted.Rows == 64


# --- Reassembly and answers, with the dicom_ul client -------------------------------

CONTEXTS = [(1, VERIFICATION, [IMPLICIT_LE]), (3, SECONDARY_CAPTURE, [EXPLICIT_LE])]

# Legal ways of cutting one C-STORE (context 3) into PDUs, each a list of PDVs.
# Odd cuts and several data PDVs after a command in one PDU are legal, though DCMTK refuses some.
LAYOUTS = {
    "one PDV per PDU": lambda cmd, data: [[(3, True, True, cmd)], [(3, False, True, data)]],
    "command in three PDUs, odd cuts": lambda cmd, data: [
        [(3, True, False, cmd[:7])], [(3, True, False, cmd[7:50])], [(3, True, True, cmd[50:])],
        [(3, False, True, data)],
    ],
    "command and two data fragments in one PDU": lambda cmd, data: [
        [(3, True, True, cmd), (3, False, False, data[:333]), (3, False, True, data[333:])],
    ],
    "data set in odd fragments over many PDUs": lambda cmd, data: [[(3, True, True, cmd)]] + [
        [(3, False, i + 777 >= len(data), data[i : i + 777])] for i in range(0, len(data), 777)
    ],
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_reassembles_any_legal_layout(layout):
    uid = new_uid()
    data = encode_dataset(make_dataset(SECONDARY_CAPTURE, uid, EXPLICIT_LE, 4096))
    pdus = layout(store_command(SECONDARY_CAPTURE, uid, message_id=5), data)
    with FakeScp() as scp:
        with Association.request("127.0.0.1", scp.port, called_ae="DEST", contexts=CONTEXTS) as assoc:
            for pdvs in pdus:
                assoc.send_pdata(pdvs)
            response = assoc.read_dimse_response()
            assoc.release()
        record, = scp.wait_associations(1)
    assert response.status == 0 and response.us(MESSAGE_ID_RESPONDED_TO) == 5
    store, = record.stores
    assert store.dataset == data and store.sop_instance == uid and store.pc_id == 3
    assert [list(pdu.pdvs) for pdu in record.pdata] == [
        [Pdv(pc, is_command, is_last, len(fragment)) for pc, is_command, is_last, fragment in pdvs] for pdvs in pdus
    ]
    assert record.violations == [] and record.ended == RELEASE


def _request(kind, uid):
    if kind == "store":
        return 3, store_command(SECONDARY_CAPTURE, uid, message_id=7)
    return 1, command_set({0x0002: VERIFICATION, 0x0100: C_ECHO_RQ, 0x0110: 7, 0x0800: NO_DATA_SET})


RESPONSES = {
    "store, default": ("store", Respond(), {0x0100: b"\x01\x80", 0x0900: b"\0\0"}),
    "store, status and comment": (
        "store", Respond(status=0xB007, comment="odd"), {0x0100: b"\x01\x80", 0x0900: b"\x07\xb0", 0x0902: b"odd "}),
    "store, no status, other id": (
        "store", Respond(omit={STATUS}, extra={MESSAGE_ID_RESPONDED_TO: 99}), {0x0100: b"\x01\x80", 0x0120: b"c\0"}),
    "echo, default": ("echo", Respond(), {0x0100: b"\x30\x80", 0x0900: b"\0\0"}),
    "echo, other command field": ("echo", Respond(command_field=0x8021), {0x0100: b"\x21\x80", 0x0900: b"\0\0"}),
}


@pytest.mark.parametrize("kind, action, expected", RESPONSES.values(), ids=RESPONSES.keys())
def test_response_elements(kind, action, expected):
    """Every element of the answer, bytes exact: identifiers come back as sent."""
    uid = new_uid()
    pc_id, command = _request(kind, uid)
    sop_class = SECONDARY_CAPTURE if kind == "store" else VERIFICATION
    with FakeScp(behaviour=action) as scp:
        with Association.request("127.0.0.1", scp.port, called_ae="DEST", contexts=CONTEXTS) as assoc:
            assoc.send_pdata([(pc_id, True, True, command)])
            if kind == "store":
                assoc.send_pdata([(pc_id, False, True, b"\x08\x00\x16\x00UI\x02\x001\0")])
            response = assoc.read_dimse_response()
            assoc.release()
    want = {0x0002: (sop_class.encode() + b"\0")[: len(sop_class) + len(sop_class) % 2],
            0x0120: b"\x07\x00", 0x0800: b"\x01\x01"}
    if kind == "store":
        want[0x1000] = (uid.encode() + b"\0")[: len(uid) + len(uid) % 2]
    want.update(expected)
    assert response.pc_id == pc_id
    group_length = response.pop(0x0000)
    assert dict(response) == want
    assert int.from_bytes(group_length, "little") == sum(8 + len(value) for value in response.values())


@pytest.mark.parametrize("behaviour, statuses", [
    (None, [0, 0, 0]),
    (Respond(status=0x0107), [0x0107] * 3),
    ([Respond(status=0xA700), Respond(status=0xA701)], [0xA700, 0xA701, 0]),  # then the default
    (lambda message: Respond(status=0x0100 + message.message_id), [0x0101, 0x0102, 0x0103]),
], ids=["default", "one action", "list", "callable"])
def test_behaviour_forms(behaviour, statuses):
    """Three echoes over two associations, so a list is consumed across associations."""
    with FakeScp(behaviour=behaviour) as scp:
        got = []
        for message_ids in ([1, 2], [3]):
            with Association.request("127.0.0.1", scp.port, called_ae="DEST") as assoc:
                got += [assoc.c_echo(message_id=i) for i in message_ids]
                assoc.release()
        records = scp.wait_associations(2)
    assert got == statuses
    assert [m.message_id for r in records for m in r.echoes] == [1, 2, 3]


def _send_data_first(assoc, uid, data):
    assoc.send_pdata([(3, False, True, data)])


def _oversized_pdu(assoc, uid, data):
    assoc.send_pdata([(3, True, True, store_command(SECONDARY_CAPTURE, uid))])
    assoc.send_pdata([(3, False, True, data)])  # 4096 bytes of pixels alone exceed 4096
    assoc.read_dimse_response()
    assoc.release()


def _echo_on_unproposed_context(assoc, uid, data):
    assoc.send_pdata([(5, True, True, command_set({0x0002: VERIFICATION, 0x0100: C_ECHO_RQ, 0x0110: 1,
                                                   0x0800: NO_DATA_SET}))])
    assoc.read_dimse_response()
    assoc.release()


def _store_on_verification_context(assoc, uid, data):
    assoc.send_pdata([(1, True, True, store_command(SECONDARY_CAPTURE, uid))])
    assoc.send_pdata([(1, False, True, data)])
    assoc.read_dimse_response()
    assoc.release()


def _close_inside_data_set(assoc, uid, data):
    assoc.send_pdata([(3, True, True, store_command(SECONDARY_CAPTURE, uid))])
    assoc.send_pdata([(3, False, False, data[:100])])
    assoc.close()


FAULTS = {
    "data before any command": (_send_data_first, "data PDV with no command", SCP_ABORT, Aborted),
    "PDU above our maximum": (_oversized_pdu, "above the announced maximum 4096", RELEASE, None),
    "context never proposed": (_echo_on_unproposed_context, "context 5, which was not accepted", RELEASE, None),
    "store on the verification context": (_store_on_verification_context, "proposed for " + VERIFICATION, RELEASE,
                                          None),
    "hang-up inside a data set": (_close_inside_data_set, "only partly received", CLOSE, None),
}


@pytest.mark.parametrize("steps, violation, ended, raised", FAULTS.values(), ids=FAULTS.keys())
def test_protocol_faults_are_recorded(steps, violation, ended, raised):
    """Senders under test are judged by record.violations, so the fake must notice these."""
    uid = new_uid()
    data = encode_dataset(make_dataset(SECONDARY_CAPTURE, uid, EXPLICIT_LE, 4096))
    with FakeScp(max_pdu=4096) as scp:
        with Association.request("127.0.0.1", scp.port, called_ae="DEST", contexts=CONTEXTS) as assoc:
            if raised:
                with pytest.raises(raised):
                    steps(assoc, uid, data)
                    assoc.read_dimse_response()
            else:
                steps(assoc, uid, data)
        record, = scp.wait_associations(1)
    assert any(violation in text for text in record.violations), record.violations
    assert record.ended == ended


@pytest.mark.parametrize("host, options, release", [
    ("127.0.0.1", {"behaviour": NoResponse()}, False),
    ("::1", {"behaviour": Respond(delay=600)}, False),
    ("127.0.0.1", {"on_release": "ignore"}, True),
], ids=["silent", "slow-ipv6", "no-release-reply"])
def test_stop_ends_held_connections(host, options, release):
    """stop() must free a connection the fake is holding open, or system tests would hang."""
    scp = FakeScp(host=host, **options).start()
    try:
        with Association.request(host, scp.port, called_ae="DEST") as assoc:
            assoc.send_pdata([(1, True, True, command_set({0x0002: VERIFICATION, 0x0100: C_ECHO_RQ, 0x0110: 1,
                                                           0x0800: NO_DATA_SET}))])
            if release:
                assert assoc.read_dimse_response().status == 0
                assoc.send_pdu(A_RELEASE_RQ, bytes(4))
                scp.wait_for(lambda records: records[0].ended == RELEASE, what="release request")
            else:
                scp.wait_messages(1)
            scp.stop()  # raises if a thread outlives it
            with pytest.raises(ConnectionClosed):
                assoc.recv_pdu(timeout=10)
    finally:
        scp.stop()
    record, = scp.associations
    assert record.done and record.ended == (RELEASE if release else STOPPED)
