"""Checks the DICOM test tools (dicom_ul, dicom_files) against DCMTK's storescp and storescu.

If these pass, a failure seen through the same tools elsewhere points at the
system under test rather than at the tools.
"""
import hashlib
import socket
import struct
import subprocess
import threading

import pydicom
import pytest
from pydicom.filereader import read_file_meta_info

from storescp import STORE_ALL, StoreScp

from dicom_files import (
    CT_IMAGE, EXPLICIT_BE, EXPLICIT_LE, HTJ2K, IMPLICIT_LE, JPEG_BASELINE, PRIVATE_SOP_CLASS, SECONDARY_CAPTURE,
    dataset_bytes, dataset_offset, encode_dataset, make_dataset, new_uid, write_part10,
)
from dicom_ul import (
    A_ASSOCIATE_RQ, Aborted, Association, AssociationRejected, ConnectionClosed, VERIFICATION, command_set,
    parse_command, store_command,
)

# Bit-preserving (+B) so the stored data set is the received bytes, every known
# transfer syntax (+xa), unknown SOP classes too (-pm).
@pytest.fixture
def storescp(tmp_path):
    """Starts storescp processes on free loopback ports; all are killed when the test ends."""
    started = []

    def start(*options):
        scp = StoreScp(tmp_path, options or STORE_ALL)
        started.append(scp)
        return scp

    yield start
    for scp in started:
        scp.stop()


def file_digest(path, offset=0):
    digest = hashlib.sha256()
    with open(path, "rb") as fp:
        fp.seek(offset)
        for block in iter(lambda: fp.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def store_one(scp, sop_class, transfer_syntax, size, **store_options):
    """Builds an object, sends it over a fresh association, returns (instance UID, data set bytes, response)."""
    uid = new_uid()
    data = encode_dataset(make_dataset(sop_class, uid, transfer_syntax, size))
    with Association.request("127.0.0.1", scp.port, contexts=[(1, sop_class, [transfer_syntax])]) as assoc:
        assert assoc.accepted == {1: transfer_syntax}
        response = assoc.c_store(1, sop_class, uid, data, message_id=7, **store_options)
        assoc.release()
    return uid, data, response


# --- Files -------------------------------------------------------------------

ALL_SYNTAXES = [IMPLICIT_LE, EXPLICIT_LE, EXPLICIT_BE, JPEG_BASELINE, HTJ2K]


@pytest.mark.parametrize("transfer_syntax", ALL_SYNTAXES)
def test_written_file_reads_back_in_dcmtk_and_pydicom(tmp_path, transfer_syntax):
    uid = new_uid()
    ds = make_dataset(SECONDARY_CAPTURE, uid, transfer_syntax, 4096)
    path = write_part10(tmp_path / "obj.dcm", ds)

    raw = path.read_bytes()
    assert raw[:132] == bytes(128) + b"DICM"
    assert raw[dataset_offset(path):] == dataset_bytes(path) == encode_dataset(ds)
    assert read_file_meta_info(path).TransferSyntaxUID == transfer_syntax
    # An independent parser must see the byte order we meant; a wrongly swapped
    # Rows would read as 16384 instead of 64.
    dump = subprocess.run(["dcmdump", "-M", str(path)], capture_output=True, text=True, timeout=30)
    assert dump.returncode == 0, dump.stderr
    assert "(0028,0010) US 64 " in dump.stdout
    assert uid in dump.stdout
    back = pydicom.dcmread(path)
    assert back.SOPInstanceUID == uid and back.Rows == 64
    assert back.PixelData == ds.PixelData


def test_pixel_data_length_follows_size(tmp_path):
    for size in (4096, 512 * 1024):
        native = make_dataset(SECONDARY_CAPTURE, new_uid(), EXPLICIT_LE, size)
        assert len(native.PixelData) == size
        encapsulated = make_dataset(SECONDARY_CAPTURE, new_uid(), JPEG_BASELINE, size)
        # basic offset table item (8 + 4) then one fragment item (8 + size)
        assert len(encapsulated.PixelData) == 12 + 8 + size


def test_command_set_round_trip():
    raw = command_set({0x0100: 0x0030, 0x0002: VERIFICATION, 0x0800: 0x0101, 0x0110: 513})
    group_length = struct.unpack_from("<I", raw, 8)[0]
    assert raw[:8] == b"\0\0\0\0\4\0\0\0" and group_length == len(raw) - 12
    parsed = parse_command(raw)
    assert list(parsed) == [0x0000, 0x0002, 0x0100, 0x0110, 0x0800]  # ascending, as encoded
    assert parsed.ui(0x0002) == VERIFICATION and len(parsed[0x0002]) % 2 == 0
    assert parsed.command_field == 0x0030 and parsed.us(0x0110) == 513


# --- Association and DIMSE against storescp -----------------------------------


def test_echo_then_release(storescp):
    scp = storescp()
    for _ in range(2):  # a second association shows the first one ended cleanly
        with Association.request("127.0.0.1", scp.port, called_ae="STORESCP") as assoc:
            assert assoc.accepted == {1: IMPLICIT_LE}
            assert assoc.peer_max_pdu == 16384
            assert assoc.peer_implementation_class_uid.startswith("1.2.276.0.7230010.3")
            assert assoc.c_echo(message_id=3) == 0
            assoc.release()
            assert assoc.sock is None
    scp.wait_log("Association Release")


def test_negotiation_results_per_context(storescp):
    scp = storescp("+B", "+xa")  # no -pm: unknown SOP classes are refused
    contexts = [
        (1, VERIFICATION, [IMPLICIT_LE]),
        (3, CT_IMAGE, [HTJ2K]),  # DCMTK 3.6.7 does not know HTJ2K
        (5, PRIVATE_SOP_CLASS, [EXPLICIT_LE]),
        (7, SECONDARY_CAPTURE, [HTJ2K, EXPLICIT_BE]),
    ]
    with Association.request("127.0.0.1", scp.port, contexts=contexts) as assoc:
        # 4: transfer syntaxes not supported, 3: abstract syntax not supported
        assert assoc.results == {1: 0, 3: 4, 5: 3, 7: 0}
        assert assoc.accepted == {1: IMPLICIT_LE, 7: EXPLICIT_BE}
        assoc.release()


@pytest.mark.parametrize(
    "options, request_options, rejection",
    [
        (("--refuse",), {}, (1, 1, 1)),
        (("--reject",), {"implementation_class_uid": None}, (1, 1, 1)),
        (("--reject",), {}, None),  # the implementation class UID item we send is understood
    ],
    ids=["refuse-all", "no-implementation-uid", "with-implementation-uid"],
)
def test_rejection(storescp, options, request_options, rejection):
    scp = storescp(*options)
    if rejection is None:
        with Association.request("127.0.0.1", scp.port, **request_options) as assoc:
            assert assoc.c_echo() == 0
            assoc.release()
        return
    with pytest.raises(AssociationRejected) as caught:
        Association.request("127.0.0.1", scp.port, **request_options)
    assert (caught.value.result, caught.value.source, caught.value.reason) == rejection


STORE_CASES = [
    (SECONDARY_CAPTURE, IMPLICIT_LE),
    (SECONDARY_CAPTURE, EXPLICIT_LE),
    (SECONDARY_CAPTURE, EXPLICIT_BE),
    (SECONDARY_CAPTURE, JPEG_BASELINE),
    (PRIVATE_SOP_CLASS, EXPLICIT_LE),
    (PRIVATE_SOP_CLASS, JPEG_BASELINE),
]


@pytest.mark.parametrize("sop_class, transfer_syntax", STORE_CASES)
def test_c_store_arrives_byte_identical(storescp, sop_class, transfer_syntax):
    scp = storescp()
    uid, data, response = store_one(scp, sop_class, transfer_syntax, 40000)  # spans several PDUs
    assert response.status == 0
    assert response.us(0x0120) == 7 and response.ui(0x1000) == uid and response.ui(0x0002) == sop_class
    stored = scp.stored(uid)
    assert read_file_meta_info(stored).TransferSyntaxUID == transfer_syntax
    assert dataset_bytes(stored) == data


def test_c_store_fragments_to_peer_max_pdu(storescp):
    """Every PDU we send fits the peer's 4096-byte limit; max_fragment cuts smaller, to an even length."""
    scp = storescp(*STORE_ALL, "-pdu", "4096")
    for max_fragment, limit in ((None, 4096 - 6), (1000, 1000), (999, 998)):
        uid = new_uid()
        data = encode_dataset(make_dataset(SECONDARY_CAPTURE, uid, EXPLICIT_LE, 512 * 1024))
        with Association.request("127.0.0.1", scp.port, contexts=[(1, SECONDARY_CAPTURE, [EXPLICIT_LE])]) as assoc:
            assert assoc.peer_max_pdu == 4096
            sent = []
            real_send_pdu = assoc.send_pdu
            assoc.send_pdu = lambda pdu_type, body: (sent.append(body), real_send_pdu(pdu_type, body))
            assert assoc.c_store(1, SECONDARY_CAPTURE, uid, data, max_fragment=max_fragment).status == 0
            assoc.send_pdu = real_send_pdu
            assoc.release()
        data_pdvs = sent[1:]  # after the command
        assert all(len(body) <= 4096 for body in sent)
        assert all(len(body) - 6 <= limit for body in data_pdvs)
        assert len(data_pdvs) == -(-len(data) // limit)
        assert dataset_bytes(scp.stored(uid)) == data


def test_c_store_streams_large_object_from_file(storescp, tmp_path):
    scp = storescp()
    uid = new_uid()
    path = write_part10(tmp_path / "big.dcm", make_dataset(SECONDARY_CAPTURE, uid, EXPLICIT_LE, 200 * 1024 * 1024))
    try:
        with Association.request("127.0.0.1", scp.port, contexts=[(1, SECONDARY_CAPTURE, [EXPLICIT_LE])]) as assoc:
            with open(path, "rb") as fp:
                fp.seek(dataset_offset(path))
                assert assoc.c_store(1, SECONDARY_CAPTURE, uid, fp, timeout=60).status == 0
            assoc.release()
        stored = scp.stored(uid)
        assert file_digest(stored, dataset_offset(stored)) == file_digest(path, dataset_offset(path))
    finally:
        # pytest keeps recent temporary directories; do not leave 400 MB behind
        for big in [path, *scp.out.glob(f"*.{uid}")]:
            big.unlink()


# Legal but unusual ways of cutting one C-STORE into PDUs and PDVs.
# Each entry maps (pc_id, command bytes, data set bytes) to a list of PDUs, each a list of PDVs.
# Cuts are at even offsets: DCMTK refuses odd-length fragments. DCMTK 3.6.7 also
# aborts or crashes on a command followed by two or more data PDVs in one PDU, and on
# some three-way command splits, so those layouts cannot be checked against it.
PDV_LAYOUTS = {
    "command split over two PDUs": lambda pc, cmd, data: [
        [(pc, True, False, cmd[:20])], [(pc, True, True, cmd[20:])], [(pc, False, True, data)],
    ],
    "command in two PDVs of one PDU": lambda pc, cmd, data: [
        [(pc, True, False, cmd[:30]), (pc, True, True, cmd[30:])], [(pc, False, True, data)],
    ],
    "command with first data fragment in one PDU": lambda pc, cmd, data: [
        [(pc, True, True, cmd), (pc, False, False, data[:1000])], [(pc, False, True, data[1000:])],
    ],
    "data set in many PDVs of one PDU": lambda pc, cmd, data: [
        [(pc, True, True, cmd)],
        [(pc, False, i + 500 >= len(data), data[i : i + 500]) for i in range(0, len(data), 500)],
    ],
}


@pytest.mark.parametrize("layout", PDV_LAYOUTS.values(), ids=PDV_LAYOUTS.keys())
def test_store_with_unusual_pdv_layout(storescp, layout):
    scp = storescp()
    uid = new_uid()
    data = encode_dataset(make_dataset(SECONDARY_CAPTURE, uid, EXPLICIT_LE, 4096))
    with Association.request("127.0.0.1", scp.port, contexts=[(1, SECONDARY_CAPTURE, [EXPLICIT_LE])]) as assoc:
        for pdvs in layout(1, store_command(SECONDARY_CAPTURE, uid, message_id=9), data):
            assoc.send_pdata(pdvs)
        response = assoc.read_dimse_response()
        assert response.command_field == 0x8001 and response.status == 0 and response.us(0x0120) == 9
        assoc.release()
    assert dataset_bytes(scp.stored(uid)) == data


# --- Ending associations ---------------------------------------------------------


@pytest.mark.parametrize("option", ["--abort-after", "--abort-during"])
@pytest.mark.parametrize("size", [4096, 512 * 1024])
def test_peer_abort_is_reported(storescp, option, size):
    """Also when storescp aborts while we are still sending, which makes our send fail first."""
    scp = storescp("+xa", option)
    with pytest.raises(Aborted):
        store_one(scp, SECONDARY_CAPTURE, EXPLICIT_LE, size)


def test_our_abort_reaches_peer(storescp):
    scp = storescp()
    assoc = Association.request("127.0.0.1", scp.port)
    assoc.abort()
    assert assoc.sock is None
    scp.wait_log("Association Aborted")
    with Association.request("127.0.0.1", scp.port) as again:
        assert again.c_echo() == 0
        again.release()


@pytest.mark.parametrize("host, family", [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)])
def test_peer_closing_without_answer(host, family):
    """A listener that reads the request and hangs up: no DCMTK option does this."""
    received = []
    with socket.socket(family, socket.SOCK_STREAM) as listener:
        listener.bind((host, 0))
        listener.listen(1)
        listener.settimeout(10)

        def hang_up():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                received.append(conn.recv(6))

        peer = threading.Thread(target=hang_up)
        peer.start()
        try:
            with pytest.raises(ConnectionClosed):
                Association.request(host, listener.getsockname()[1])
        finally:
            peer.join(timeout=10)
    assert received and received[0][0] == A_ASSOCIATE_RQ


# --- storescu sending our files ----------------------------------------------------

# storescu re-encodes the data set into whatever transfer syntax was accepted, so it
# must be told to propose the file's own syntax first.
STORESCU_PROPOSALS = [
    (IMPLICIT_LE, "-xi"),
    (EXPLICIT_LE, "-xe"),
    (EXPLICIT_BE, "-xb"),
    (JPEG_BASELINE, "-xy"),
]


@pytest.mark.parametrize("transfer_syntax, proposal", STORESCU_PROPOSALS)
def test_storescu_sends_written_file_unchanged(storescp, tmp_path, transfer_syntax, proposal):
    scp = storescp()
    uid = new_uid()
    path = write_part10(tmp_path / "obj.dcm", make_dataset(SECONDARY_CAPTURE, uid, transfer_syntax, 40000))
    done = subprocess.run(
        ["storescu", proposal, "-aec", "STORESCP", "-to", "10", "-ta", "10", "-td", "10",
         "127.0.0.1", str(scp.port), str(path)],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    stored = scp.stored(uid)
    assert read_file_meta_info(stored).TransferSyntaxUID == transfer_syntax
    assert dataset_bytes(stored) == dataset_bytes(path)
