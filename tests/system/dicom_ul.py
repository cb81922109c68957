"""A small DICOM upper-layer client for system tests.

It speaks the association, P-DATA and release/abort PDUs directly over a TCP
socket, so tests can do things ordinary tools cannot: odd PDU splits, several
PDVs in one PDU, malformed bytes, aborts at chosen moments.
"""
import socket
import struct

# Well-known UIDs used by the tests.
APPLICATION_CONTEXT = "1.2.840.10008.3.1.1.1"
VERIFICATION = "1.2.840.10008.1.1"
IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
EXPLICIT_BE = "1.2.840.10008.1.2.2"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
HTJ2K = "1.2.840.10008.1.2.4.201"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
# A storage class nobody knows: a UUID-derived UID, so it belongs to no vendor.
PRIVATE_SOP_CLASS = "2.25.160882610613931704392826226598018514624"

IMPLEMENTATION_CLASS_UID = "2.25.89028710902823889264451609538286904935"
IMPLEMENTATION_VERSION = "VEVUVUD_TESTS"

# PDU types.
A_ASSOCIATE_RQ = 0x01
A_ASSOCIATE_AC = 0x02
A_ASSOCIATE_RJ = 0x03
P_DATA_TF = 0x04
A_RELEASE_RQ = 0x05
A_RELEASE_RP = 0x06
A_ABORT = 0x07

# Command elements (group 0000).
AFFECTED_SOP_CLASS = 0x0002
COMMAND_FIELD = 0x0100
MESSAGE_ID = 0x0110
MESSAGE_ID_RESPONDED_TO = 0x0120
PRIORITY = 0x0700
DATA_SET_TYPE = 0x0800
STATUS = 0x0900
AFFECTED_SOP_INSTANCE = 0x1000

C_STORE_RQ, C_STORE_RSP = 0x0001, 0x8001
C_ECHO_RQ, C_ECHO_RSP = 0x0030, 0x8030
NO_DATA_SET = 0x0101


class ConnectionClosed(Exception):
    """The peer closed the TCP connection (with no PDU, or in the middle of one)."""


class AssociationRejected(Exception):
    """The peer answered with A-ASSOCIATE-RJ."""

    def __init__(self, result, source, reason):
        super().__init__(f"association rejected: result={result} source={source} reason={reason}")
        self.result, self.source, self.reason = result, source, reason


class Aborted(Exception):
    """The peer sent A-ABORT."""

    def __init__(self, source, reason):
        super().__init__(f"association aborted: source={source} reason={reason}")
        self.source, self.reason = source, reason


class ProtocolError(Exception):
    """The peer sent something this client did not expect at this point."""


def _item(item_type, value):
    return struct.pack(">BBH", item_type, 0, len(value)) + value


def _ae(title):
    raw = title.encode("ascii") if isinstance(title, str) else title
    return raw.ljust(16, b" ")[:16]


def _uid(text):
    return text.encode("ascii")


def _strip(raw):
    return raw.decode("ascii", "replace").rstrip("\0 ")


def _items(data):
    """Splits a run of (type, reserved, u16 length, value) items."""
    out, pos = [], 0
    while pos + 4 <= len(data):
        item_type, _, length = struct.unpack_from(">BBH", data, pos)
        out.append((item_type, data[pos + 4 : pos + 4 + length]))
        pos += 4 + length
    if pos != len(data):
        raise ProtocolError(f"item list does not end on an item boundary ({pos} != {len(data)})")
    return out


def associate_rq_pdu(
    calling_ae="TESTSCU",
    called_ae="ANY-SCP",
    contexts=((1, VERIFICATION, [IMPLICIT_LE]),),
    max_pdu=16384,
    implementation_class_uid=IMPLEMENTATION_CLASS_UID,
    implementation_version=IMPLEMENTATION_VERSION,
    extra_user_items=b"",
):
    """Builds a whole A-ASSOCIATE-RQ PDU; tests may edit the bytes before sending.

    implementation_class_uid / implementation_version of None leave that item out;
    max_pdu of None leaves out the maximum length item.
    """
    body = struct.pack(">HH", 1, 0) + _ae(called_ae) + _ae(calling_ae) + bytes(32)
    body += _item(0x10, _uid(APPLICATION_CONTEXT))
    for pc_id, abstract, transfer_syntaxes in contexts:
        sub = _item(0x30, _uid(abstract)) + b"".join(_item(0x40, _uid(ts)) for ts in transfer_syntaxes)
        body += _item(0x20, struct.pack(">BBBB", pc_id, 0, 0, 0) + sub)
    user = b""
    if max_pdu is not None:
        user += _item(0x51, struct.pack(">I", max_pdu))
    if implementation_class_uid is not None:
        user += _item(0x52, _uid(implementation_class_uid))
    if implementation_version is not None:
        user += _item(0x55, implementation_version.encode("ascii"))
    body += _item(0x50, user + extra_user_items)
    return struct.pack(">BBI", A_ASSOCIATE_RQ, 0, len(body)) + body


def command_set(elements):
    """Encodes a DIMSE command (implicit VR little endian, group 0000).

    elements: dict or iterable of (element number, value); int values are US,
    str values are UIDs (padded with NUL to even length), bytes are written as is.
    The group length (0000,0000) is computed unless the caller gives one.
    """
    items = dict(elements)
    body = b""
    for element in sorted(items):
        if element == 0x0000:
            continue
        value = items[element]
        if isinstance(value, int):
            value = struct.pack("<H", value)
        elif isinstance(value, str):
            value = value.encode("ascii")
            if len(value) % 2:
                value += b"\0"
        body += struct.pack("<HHI", 0x0000, element, len(value)) + value
    group_length = items.get(0x0000, struct.pack("<I", len(body)))
    if isinstance(group_length, int):
        group_length = struct.pack("<I", group_length)
    return struct.pack("<HHI", 0x0000, 0x0000, len(group_length)) + group_length + body


def store_command(sop_class, sop_instance, message_id=1, priority=0):
    """The encoded C-STORE-RQ command set, for tests that lay out PDVs themselves."""
    return command_set({
        AFFECTED_SOP_CLASS: sop_class, COMMAND_FIELD: C_STORE_RQ, MESSAGE_ID: message_id,
        PRIORITY: priority, DATA_SET_TYPE: 0x0000, AFFECTED_SOP_INSTANCE: sop_instance,
    })


class Command(dict):
    """A parsed command set: {element number: raw value bytes}, plus the PDV's context id."""

    pc_id = None

    def us(self, element):
        return struct.unpack("<H", self[element])[0]

    def ui(self, element):
        return _strip(self[element])

    @property
    def status(self):
        return self.us(STATUS)

    @property
    def command_field(self):
        return self.us(COMMAND_FIELD)


def parse_command(data):
    """Parses an implicit VR little endian group 0000 command set into a Command."""
    command, pos = Command(), 0
    while pos < len(data):
        if pos + 8 > len(data):
            raise ProtocolError("command set ends inside an element header")
        group, element, length = struct.unpack_from("<HHI", data, pos)
        if group != 0x0000:
            raise ProtocolError(f"command set holds an element of group {group:04x}")
        if pos + 8 + length > len(data):
            raise ProtocolError(f"command element (0000,{element:04x}) runs past the end")
        command[element] = bytes(data[pos + 8 : pos + 8 + length])
        pos += 8 + length
    return command


class Association:
    """One TCP connection to a DICOM peer, normally carrying one association.

    Use as a context manager so the socket is always closed.
    """

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout
        self.max_pdu = 0
        self.contexts = {}
        self.accepted = {}
        self.results = {}
        self.peer_max_pdu = 0
        self.peer_implementation_class_uid = None
        self.peer_implementation_version = None
        self.ac_body = None

    @classmethod
    def connect(cls, host, port, timeout=10):
        """Opens the TCP connection only (IPv4 or IPv6 literal), for tests that send raw bytes."""
        return cls(socket.create_connection((host, port), timeout=timeout), timeout)

    @classmethod
    def request(cls, host, port, calling_ae="TESTSCU", called_ae="ANY-SCP",
                contexts=((1, VERIFICATION, [IMPLICIT_LE]),), max_pdu=16384, timeout=10, **rq_options):
        """Connects and negotiates an association; see negotiate()."""
        assoc = cls.connect(host, port, timeout)
        try:
            assoc.negotiate(calling_ae, called_ae, contexts, max_pdu, **rq_options)
        except BaseException:
            assoc.close()
            raise
        return assoc

    def negotiate(self, calling_ae, called_ae, contexts, max_pdu=16384, **rq_options):
        """Sends A-ASSOCIATE-RQ and reads the answer.

        Fills accepted {pc_id: transfer syntax}, results {pc_id: result} and peer_max_pdu.
        Raises AssociationRejected, Aborted or ConnectionClosed.
        rq_options go to associate_rq_pdu (implementation_class_uid, extra_user_items, ...).
        """
        self.max_pdu = max_pdu or 0
        self.contexts = {pc_id: abstract for pc_id, abstract, _ in contexts}
        self.send_raw(associate_rq_pdu(calling_ae, called_ae, contexts, max_pdu, **rq_options))
        pdu_type, body = self.recv_pdu()
        if pdu_type == A_ASSOCIATE_RJ:
            _, result, source, reason = struct.unpack(">BBBB", body[:4])
            raise AssociationRejected(result, source, reason)
        if pdu_type == A_ABORT:
            raise Aborted(body[2], body[3])
        if pdu_type != A_ASSOCIATE_AC:
            raise ProtocolError(f"expected A-ASSOCIATE-AC, got PDU type {pdu_type:#04x}")
        self.ac_body = body
        for item_type, value in _items(body[68:]):
            if item_type == 0x21:
                pc_id, _, result, _ = struct.unpack(">BBBB", value[:4])
                self.results[pc_id] = result
                if result == 0:
                    ts = [_strip(v) for t, v in _items(value[4:]) if t == 0x40]
                    self.accepted[pc_id] = ts[0] if ts else None
            elif item_type == 0x50:
                for sub_type, sub in _items(value):
                    if sub_type == 0x51:
                        self.peer_max_pdu = struct.unpack(">I", sub)[0]
                    elif sub_type == 0x52:
                        self.peer_implementation_class_uid = _strip(sub)
                    elif sub_type == 0x55:
                        self.peer_implementation_version = _strip(sub)
        return self

    # Low level -------------------------------------------------------------

    def send_raw(self, data):
        """Writes bytes to the socket unchanged."""
        self.sock.settimeout(self.timeout)
        self.sock.sendall(data)

    def send_pdu(self, pdu_type, body):
        self.send_raw(struct.pack(">BBI", pdu_type, 0, len(body)) + body)

    def send_pdata(self, pdvs):
        """Sends one P-DATA-TF PDU holding the PDVs [(pc_id, is_command, is_last, data), ...]."""
        body = b"".join(
            struct.pack(">IBB", len(data) + 2, pc_id, (1 if is_command else 0) | (2 if is_last else 0)) + bytes(data)
            for pc_id, is_command, is_last, data in pdvs
        )
        self.send_pdu(P_DATA_TF, body)

    def _recv_exact(self, count, timeout):
        chunks, remaining = [], count
        self.sock.settimeout(timeout)
        while remaining:
            try:
                chunk = self.sock.recv(min(remaining, 1 << 20))
            except ConnectionResetError as exc:
                raise ConnectionClosed(f"connection reset by peer: {exc}") from exc
            if not chunk:
                got = count - remaining
                raise ConnectionClosed("peer closed the connection" + (f" after {got} of {count} bytes" if got else ""))
            chunks.append(chunk)
            remaining -= len(chunk)
        return b"".join(chunks)

    def recv_pdu(self, timeout=None):
        """Reads one PDU; returns (type, body). Raises ConnectionClosed or TimeoutError.

        The timeout applies to each socket read, so a steady stream of bytes keeps it alive.
        """
        timeout = self.timeout if timeout is None else timeout
        pdu_type, _, length = struct.unpack(">BBI", self._recv_exact(6, timeout))
        return pdu_type, self._recv_exact(length, timeout)

    # DIMSE -----------------------------------------------------------------

    def read_dimse_response(self, timeout=None):
        """Reads P-DATA-TF PDUs until a command PDV with the last-fragment bit; returns the Command.

        Data PDVs are not expected in C-ECHO / C-STORE responses and raise ProtocolError,
        as do PDUs larger than the maximum length this side announced.
        """
        command = b""
        pc_id = None
        while True:
            pdu_type, body = self.recv_pdu(timeout)
            if pdu_type == A_ABORT:
                raise Aborted(body[2], body[3])
            if pdu_type != P_DATA_TF:
                raise ProtocolError(f"expected P-DATA-TF, got PDU type {pdu_type:#04x}")
            if self.max_pdu and len(body) > self.max_pdu:
                raise ProtocolError(f"peer sent a {len(body)}-byte PDU, above our maximum {self.max_pdu}")
            pos = 0
            while pos < len(body):
                length, pdv_pc, header = struct.unpack_from(">IBB", body, pos)
                data = body[pos + 6 : pos + 4 + length]
                pos += 4 + length
                if not header & 1:
                    raise ProtocolError("data PDV in a response that should have no data set")
                if pc_id is not None and pdv_pc != pc_id:
                    raise ProtocolError(f"command fragments on contexts {pc_id} and {pdv_pc}")
                pc_id = pdv_pc
                command += data
                if header & 2:
                    if pos != len(body):
                        raise ProtocolError("PDVs follow the last command fragment")
                    parsed = parse_command(command)
                    parsed.pc_id = pc_id
                    return parsed

    def _context_for(self, abstract_syntax):
        for pc_id, abstract in self.contexts.items():
            if abstract == abstract_syntax and pc_id in self.accepted:
                return pc_id
        raise ProtocolError(f"no accepted presentation context for {abstract_syntax}")

    def _expect_response(self, response, command_field, pc_id):
        if response.command_field != command_field or response.pc_id != pc_id:
            raise ProtocolError(
                f"response command {response.command_field:#06x} on context {response.pc_id}, "
                f"expected {command_field:#06x} on context {pc_id}"
            )
        return response

    def _after_send_failure(self, exc):
        """A peer that aborts usually closes at once, so our send fails; report its A-ABORT if one arrived."""
        try:
            pdu_type, body = self.recv_pdu(timeout=2)
        except (OSError, ConnectionClosed):
            raise exc
        if pdu_type == A_ABORT:
            raise Aborted(body[2], body[3]) from exc
        raise exc

    def c_echo(self, message_id=1, timeout=None):
        """Sends C-ECHO-RQ on the verification context; returns the response status."""
        pc_id = self._context_for(VERIFICATION)
        command = command_set({
            AFFECTED_SOP_CLASS: VERIFICATION, COMMAND_FIELD: C_ECHO_RQ,
            MESSAGE_ID: message_id, DATA_SET_TYPE: NO_DATA_SET,
        })
        try:
            self.send_pdata([(pc_id, True, True, command)])
        except OSError as exc:
            self._after_send_failure(exc)
        return self._expect_response(self.read_dimse_response(timeout), C_ECHO_RSP, pc_id).status

    def c_store(self, pc_id, sop_class, sop_instance, dataset, message_id=1, max_fragment=None, priority=0,
                timeout=None):
        """Sends C-STORE-RQ and its data set; returns the response Command.

        The command goes in one PDV; the data set (bytes-like, or a binary file object
        read to its end) is cut into one PDV per PDU, each PDU no larger than the peer's
        maximum (and each fragment at most max_fragment bytes if given); fragment
        lengths are even, except perhaps the last.
        """
        command = store_command(sop_class, sop_instance, message_id, priority)
        fragment = (self.peer_max_pdu - 6) if self.peer_max_pdu else 1 << 20
        if max_fragment:
            fragment = min(fragment, max_fragment)
        fragment &= ~1  # DCMTK refuses odd-length fragments
        try:
            self.send_pdata([(pc_id, True, True, command)])
            for chunk, is_last in _fragments(dataset, fragment):
                self.send_pdata([(pc_id, False, is_last, chunk)])
        except OSError as exc:
            self._after_send_failure(exc)
        return self._expect_response(self.read_dimse_response(timeout), C_STORE_RSP, pc_id)

    # Ending ----------------------------------------------------------------

    def release(self, timeout=None):
        """Sends A-RELEASE-RQ, waits for A-RELEASE-RP, closes the socket."""
        try:
            self.send_pdu(A_RELEASE_RQ, bytes(4))
            while True:
                pdu_type, body = self.recv_pdu(timeout)
                if pdu_type == A_RELEASE_RP:
                    return
                if pdu_type == A_ABORT:
                    raise Aborted(body[2], body[3])
                if pdu_type != A_RELEASE_RQ:  # a release collision is legal; anything else is not
                    raise ProtocolError(f"expected A-RELEASE-RP, got PDU type {pdu_type:#04x}")
        finally:
            self.close()

    def abort(self, source=0, reason=0):
        """Sends A-ABORT and closes the socket."""
        try:
            self.send_pdu(A_ABORT, bytes([0, 0, source, reason]))
        finally:
            self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _fragments(dataset, size):
    """Yields (chunk, is_last) over bytes or a binary file, reading one chunk ahead to know the last one."""
    if hasattr(dataset, "read"):
        current = dataset.read(size)
        while True:
            following = dataset.read(size)
            yield current, not following
            if not following:
                return
            current = following
    view = memoryview(dataset)
    if not len(view):
        yield b"", True
        return
    for start in range(0, len(view), size):
        yield view[start : start + size], start + size >= len(view)
