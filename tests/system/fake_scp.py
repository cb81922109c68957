"""A scriptable DICOM destination (a storage SCP) for system tests.

It listens on loopback in background threads and plays destinations that real
tools cannot: chosen statuses and comments, responses cut over several PDUs,
silence, aborts, hang-ups at release, refused transfer syntaxes, small PDU
limits. Everything the peer sends is recorded per association, down to how it
was cut into PDUs and PDVs, so tests can check what arrived and how.

    with FakeScp(behaviour=Respond(status=0xA700, comment="disk full")) as scp:
        ... point the sender at 127.0.0.1:scp.port, called AE "DEST" ...
        record, = scp.wait_associations(1)
        assert record.stores[0].dataset == expected_bytes
"""
import math
import socket
import struct
import threading
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

from dicom_ul import (
    A_ABORT, A_ASSOCIATE_AC, A_ASSOCIATE_RJ, A_ASSOCIATE_RQ, A_RELEASE_RP, A_RELEASE_RQ, AFFECTED_SOP_CLASS,
    AFFECTED_SOP_INSTANCE, APPLICATION_CONTEXT, C_ECHO_RQ, C_STORE_RQ, COMMAND_FIELD, DATA_SET_TYPE,
    MESSAGE_ID, MESSAGE_ID_RESPONDED_TO, NO_DATA_SET, P_DATA_TF, STATUS, ConnectionClosed, ProtocolError,
    _items, _strip, command_set, parse_command,
)

ERROR_COMMENT = 0x0902

FAKE_IMPLEMENTATION_CLASS_UID = "2.25.301245532468727003851240961474353364811"
FAKE_IMPLEMENTATION_VERSION = "VEVUVUD_FAKESCP"

# How an association ended (AssociationRecord.ended).
RELEASE = "release"        # the peer sent A-RELEASE-RQ
ABORT = "abort"            # the peer sent A-ABORT
CLOSE = "close"            # the peer closed the connection with neither
REJECTED = "rejected"      # we answered A-ASSOCIATE-RJ
SCP_ABORT = "scp-abort"    # we sent A-ABORT (an Abort action, or the peer broke the protocol)
SCP_CLOSE = "scp-close"    # we hung up (a Close action)
STOPPED = "stopped"        # FakeScp.stop() cut it off

# Presentation context results in A-ASSOCIATE-AC.
ACCEPTANCE = 0
USER_REJECTION = 1
NO_REASON = 2
ABSTRACT_SYNTAX_NOT_SUPPORTED = 3
TRANSFER_SYNTAXES_NOT_SUPPORTED = 4

# Socket reads wake up this often to notice stop(); stop() also shuts sockets down.
_POLL = 0.2
# After we abort, reject or release, how long we wait for the peer to hang up.
# Closing at once with unread bytes in the kernel would reset the connection and
# could destroy our last PDU before the peer reads it.
_LINGER = 2.0
_SEND_TIMEOUT = 10.0


# --- Actions: what to do with a request ---------------------------------------


@dataclass(frozen=True)
class Respond:
    """Answer with a response command.

    status: the Status (0000,0900) value. comment: adds Error Comment (0000,0902).
    command_field: overrides (0000,0100); by default the request's field with the response bit.
    omit: element numbers to leave out, e.g. {STATUS}. extra: {element: value} added or
    replaced (int = US, str = UI, bytes as is).
    split: cut the response command over this many P-DATA-TF PDUs, one command PDV each,
    the last-fragment bit only on the final one.
    delay: seconds to wait before answering (cut short by stop()); nothing is read meanwhile.
    """

    status: int = 0x0000
    comment: str = None
    command_field: int = None
    omit: frozenset = frozenset()
    extra: dict = None
    split: int = 1
    delay: float = 0.0


@dataclass(frozen=True)
class NoResponse:
    """Never answer; keep reading (and recording) until the peer or stop() ends the connection."""


@dataclass(frozen=True)
class Abort:
    """Send A-ABORT instead of a response. Source 0 is the service user, 2 the service provider."""

    source: int = 0
    reason: int = 0


@dataclass(frozen=True)
class Close:
    """Hang up the TCP connection instead of answering."""


DEFAULT_ACTION = Respond()


# --- Presentation context rules ------------------------------------------------


def accept_first(abstract_syntax, transfer_syntaxes):
    """Accept every context with the first transfer syntax proposed for it."""
    return transfer_syntaxes[0] if transfer_syntaxes else TRANSFER_SYNTAXES_NOT_SUPPORTED


def accept_only(*allowed):
    """Accept only these transfer syntaxes, preferring them in the order given."""

    def rule(abstract_syntax, transfer_syntaxes):
        for ts in allowed:
            if ts in transfer_syntaxes:
                return ts
        return TRANSFER_SYNTAXES_NOT_SUPPORTED

    return rule


def refuse_all(abstract_syntax, transfer_syntaxes):
    """Refuse every context (the association itself is still accepted)."""
    return ABSTRACT_SYNTAX_NOT_SUPPORTED


# --- Records ---------------------------------------------------------------------


class Pdv(NamedTuple):
    pc_id: int
    is_command: bool
    is_last: bool
    length: int  # of the fragment, without the PDV's two header bytes


class Pdu(NamedTuple):
    type: int
    length: int  # the PDU length field: the body, without the 6-byte header
    pdvs: tuple  # Pdv entries for P-DATA-TF, else empty


@dataclass
class Message:
    """One DIMSE request received: its command, its data set (if any) and our answer."""

    association: "AssociationRecord" = field(repr=False)
    pc_id: int
    command: dict  # dicom_ul.Command: {element number: raw value bytes}
    dataset: bytes = None
    action: object = None  # what we did with it

    @property
    def command_field(self):
        return self.command.us(COMMAND_FIELD) if COMMAND_FIELD in self.command else None

    @property
    def message_id(self):
        return self.command.us(MESSAGE_ID) if MESSAGE_ID in self.command else None

    @property
    def sop_class(self):
        return self.command.ui(AFFECTED_SOP_CLASS) if AFFECTED_SOP_CLASS in self.command else None

    @property
    def sop_instance(self):
        return self.command.ui(AFFECTED_SOP_INSTANCE) if AFFECTED_SOP_INSTANCE in self.command else None

    @property
    def transfer_syntax(self):
        return self.association.accepted.get(self.pc_id)

    def write_file(self, path):
        """Writes the received object as a DICOM file; the data set bytes are kept exactly."""
        from pydicom.dataset import FileMetaDataset
        from pydicom.filebase import DicomFileLike
        from pydicom.filewriter import write_file_meta_info

        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = self.sop_class
        meta.MediaStorageSOPInstanceUID = self.sop_instance
        meta.TransferSyntaxUID = self.transfer_syntax
        meta.ImplementationClassUID = FAKE_IMPLEMENTATION_CLASS_UID
        meta.ImplementationVersionName = FAKE_IMPLEMENTATION_VERSION
        with open(path, "wb") as fp:
            fp.write(bytes(128) + b"DICM")
            out = DicomFileLike(fp)
            out.is_implicit_VR, out.is_little_endian = False, True
            write_file_meta_info(out, meta, enforce_standard=True)
            fp.write(self.dataset or b"")
        return path


class AssociationRecord:
    """What happened on one accepted TCP connection.

    Written by the connection's thread; read it once done (wait_done() or
    FakeScp.wait_associations()).
    """

    def __init__(self, peer):
        self.peer = peer  # (address, port) of the sender
        self.calling_ae = None
        self.called_ae = None
        self.peer_max_pdu = None  # None when the request had no maximum length item
        self.implementation_class_uid = None
        self.implementation_version = None
        self.user_items = []  # every user information sub-item as (type, raw value)
        self.contexts = []  # proposed: [(pc_id, abstract syntax, [transfer syntaxes])]
        self.results = {}  # {pc_id: result} as answered
        self.accepted = {}  # {pc_id: transfer syntax}
        self.rejected = None  # (result, source, reason) when we rejected the association
        self.messages = []  # Message, in arrival order
        self.pdus = []  # Pdu, every PDU received, in order
        self.sent_pdus = []  # Pdu, every PDU we sent, in order
        self.violations = []  # protocol faults the peer committed, as text
        self.ended = None  # RELEASE, ABORT, CLOSE, REJECTED, SCP_ABORT, SCP_CLOSE or STOPPED
        self.peer_abort = None  # (source, reason) of the peer's A-ABORT
        self.error = None  # an unexpected exception inside the fake, as text
        self._done = threading.Event()

    @property
    def stores(self):
        return [m for m in self.messages if m.command_field == C_STORE_RQ]

    @property
    def echoes(self):
        return [m for m in self.messages if m.command_field == C_ECHO_RQ]

    @property
    def pdata(self):
        """The P-DATA-TF entries of the received PDU log."""
        return [pdu for pdu in self.pdus if pdu.type == P_DATA_TF]

    @property
    def done(self):
        return self._done.is_set()

    def wait_done(self, timeout=10.0):
        if not self._done.wait(timeout):
            raise AssertionError(f"association from {self.peer} still open after {timeout}s: {self.summary()}")
        return self

    def summary(self):
        return (f"calling={self.calling_ae!r} called={self.called_ae!r} accepted={self.accepted} "
                f"messages={len(self.messages)} pdus={len(self.pdus)} ended={self.ended} "
                f"violations={self.violations} error={self.error}")

    def __repr__(self):
        return f"<AssociationRecord {self.summary()}>"


# --- The server ---------------------------------------------------------------------


class _Stopped(Exception):
    """stop() was called while this connection was waiting."""


class FakeScp:
    """A DICOM destination on host:port (port chosen by the OS), one thread per connection.

    behaviour: what to do with each request once it has fully arrived. One of
      - an action (Respond, NoResponse, Abort, Close) used for every request;
      - a list of actions used in turn for the requests in arrival order, over all
        associations; requests after the list has run out get the default;
      - a callable(Message) returning an action, or None for the default;
      - None: the default, Respond() (status 0). May be replaced while running.
    ae_title: the called AE title to answer to; a request for any other is rejected
      with (1, 1, 7), "called AE title not recognised". None answers to any title.
    accept: callable(abstract syntax, [transfer syntaxes]) returning the transfer syntax
      to accept, or a result code (3: abstract syntax, 4: transfer syntaxes not
      supported) to refuse that context. Default accept_first; see accept_only, refuse_all.
    reject: (result, source, reason) to reject every association, or a
      callable(AssociationRecord) returning such a tuple or None.
    max_pdu: the maximum PDU length announced (0: no limit). Larger PDUs from the peer
      are recorded as violations but still read.
    on_release: what to do with A-RELEASE-RQ: "reply" (A-RELEASE-RP), "close" (hang
      up without a reply), "abort" (A-ABORT) or "ignore" (no reply, hold the connection).
    """

    def __init__(self, behaviour=None, ae_title="DEST", accept=None, reject=None, max_pdu=16384,
                 on_release="reply", host="127.0.0.1"):
        if on_release not in ("reply", "close", "abort", "ignore"):
            raise ValueError(f"unknown on_release {on_release!r}")
        self.behaviour = behaviour
        self.ae_title = ae_title
        self.accept = accept or accept_first
        self.reject = reject
        self.max_pdu = max_pdu
        self.on_release = on_release
        self.host = host
        self.port = None
        self.errors = []  # unexpected exceptions in the fake's own threads
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._records = []
        self._sockets = set()
        self._threads = []
        self._listener = None
        self._acceptor = None
        self._stopping = threading.Event()
        self._requests_seen = 0

    # Life cycle ---------------------------------------------------------------

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.bind((self.host, 0))
        self._listener.listen(16)
        self._listener.settimeout(_POLL)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, name=f"fake-scp-{self.port}", daemon=True)
        self._acceptor.start()
        return self

    def stop(self, timeout=10.0):
        """Closes the listener and every open connection, and joins all threads.

        Raises if a thread is still alive after timeout, or if the fake itself failed.
        """
        self._stopping.set()
        with self._lock:
            for sock in self._sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = [t for t in [self._acceptor, *self._threads] if t is not None]
        deadline = time.monotonic() + timeout
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        if self._listener is not None:
            self._listener.close()
        alive = [t.name for t in threads if t.is_alive()]
        if alive:
            raise RuntimeError(f"fake SCP threads still running after {timeout}s: {alive}")
        if self.errors:
            raise AssertionError("fake SCP failed:\n" + "\n".join(self.errors))

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        try:
            self.stop()
        except AssertionError:
            if exc_type is None:  # do not hide the test's own failure behind ours
                raise

    # Results ------------------------------------------------------------------

    @property
    def associations(self):
        """Every connection so far, in the order accepted (a copy of the list)."""
        with self._lock:
            return list(self._records)

    @property
    def messages(self):
        return [m for record in self.associations for m in list(record.messages)]

    @property
    def stores(self):
        return [m for m in self.messages if m.command_field == C_STORE_RQ]

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        """Waits until predicate(associations) is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate(list(self._records))
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    records = "\n".join(r.summary() for r in self._records) or "none"
                    raise AssertionError(f"fake SCP: no {what} within {timeout}s; associations:\n{records}")
                self._changed.wait(remaining)

    def wait_associations(self, count=1, timeout=10.0):
        """Waits until count associations have ended; returns all the ended ones."""
        def ended(records):
            done = [r for r in records if r.done]
            return done if len(done) >= count else None

        return self.wait_for(ended, timeout, f"{count} ended association(s)")

    def wait_messages(self, count=1, timeout=10.0):
        """Waits until count requests have fully arrived (over all associations); returns them all."""
        def arrived(records):
            messages = [m for r in records for m in r.messages]
            return messages if len(messages) >= count else None

        return self.wait_for(arrived, timeout, f"{count} request(s)")

    def save(self, directory):
        """Writes every received C-STORE as <directory>/<SOP instance UID>.dcm; returns the paths."""
        return [m.write_file(Path(directory) / f"{m.sop_instance}.dcm") for m in self.stores]

    # Internals ----------------------------------------------------------------

    def _notify(self):
        with self._changed:
            self._changed.notify_all()

    def _accept_loop(self):
        try:
            self._accept_connections()
        except Exception:  # a fault of the fake itself: make stop() report it
            self.errors.append(f"listener: {traceback.format_exc()}")

    def _accept_connections(self):
        while not self._stopping.is_set():
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if self._stopping.is_set():
                    return
                raise
            record = AssociationRecord(peer[:2])
            thread = threading.Thread(target=self._serve, args=(sock, record),
                                      name=f"fake-scp-{self.port}-{peer[1]}", daemon=True)
            with self._lock:
                if self._stopping.is_set():
                    sock.close()
                    return
                self._records.append(record)
                self._sockets.add(sock)
                self._threads.append(thread)
                self._changed.notify_all()
            thread.start()

    def _serve(self, sock, record):
        try:
            _Connection(self, sock, record).run()
        except Exception as exc:  # a fault of the fake itself: make stop() report it
            record.error = f"{type(exc).__name__}: {exc}"
            self.errors.append(f"association from {record.peer}: {traceback.format_exc()}")
        finally:
            with self._lock:
                self._sockets.discard(sock)
                sock.close()
            record._done.set()
            self._notify()

    def _action_for(self, message):
        behaviour = self.behaviour
        if isinstance(behaviour, (list, tuple)):
            with self._lock:
                index = self._requests_seen
                self._requests_seen += 1
            action = behaviour[index] if index < len(behaviour) else None
        elif callable(behaviour):
            action = behaviour(message)
        else:
            action = behaviour
        if message.command_field not in (C_STORE_RQ, C_ECHO_RQ) and action is None:
            return Respond(status=0x0211)  # unrecognised operation
        return action or DEFAULT_ACTION


class _Connection:
    """Runs one association: negotiation, requests, and how it ends."""

    def __init__(self, scp, sock, record):
        self.scp = scp
        self.sock = sock
        self.record = record
        # The request being assembled: its context, command bytes, then data set bytes.
        self.pc_id = None
        self.command_bytes = bytearray()
        self.message = None
        self.dataset = bytearray()

    # Reading and writing -----------------------------------------------------

    def _recv_exact(self, count):
        chunks, remaining = [], count
        self.sock.settimeout(_POLL)
        while remaining:
            if self.scp._stopping.is_set():
                raise _Stopped()
            try:
                chunk = self.sock.recv(min(remaining, 1 << 20))
            except socket.timeout:
                continue
            except OSError as exc:  # reset by the peer, or shut down by stop()
                if self.scp._stopping.is_set():
                    raise _Stopped() from exc
                raise ConnectionClosed(str(exc)) from exc
            if not chunk:
                if self.scp._stopping.is_set():
                    raise _Stopped()
                raise ConnectionClosed("peer closed the connection")
            chunks.append(chunk)
            remaining -= len(chunk)
        return b"".join(chunks)

    def recv_pdu(self):
        """Reads one PDU and logs it; returns (type, body, [(Pdv, fragment bytes)])."""
        pdu_type, _, length = struct.unpack(">BBI", self._recv_exact(6))
        body = self._recv_exact(length)
        pdvs, fault = (_split_pdvs(body) if pdu_type == P_DATA_TF else ([], None))
        self.record.pdus.append(Pdu(pdu_type, length, tuple(pdv for pdv, _ in pdvs)))
        if fault:
            raise ProtocolError(fault)
        if pdu_type == P_DATA_TF and self.scp.max_pdu and length > self.scp.max_pdu:
            self.violation(f"P-DATA-TF of {length} bytes, above the announced maximum {self.scp.max_pdu}")
        return pdu_type, body, pdvs

    def send_pdu(self, pdu_type, body):
        pdvs, _ = _split_pdvs(body) if pdu_type == P_DATA_TF else ([], None)
        self.record.sent_pdus.append(Pdu(pdu_type, len(body), tuple(pdv for pdv, _ in pdvs)))
        self.sock.settimeout(_SEND_TIMEOUT)
        self.sock.sendall(struct.pack(">BBI", pdu_type, 0, len(body)) + body)

    def violation(self, text):
        self.record.violations.append(text)

    def abort(self, source=2, reason=0):
        """Sends A-ABORT (best effort) and waits briefly for the peer to hang up."""
        try:
            self.send_pdu(A_ABORT, bytes([0, 0, source, reason]))
        except OSError:
            return
        self.linger()

    def linger(self):
        """Stops sending and reads until the peer hangs up, so our last PDU is not lost to a reset."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(_POLL)
            deadline = time.monotonic() + _LINGER
            while time.monotonic() < deadline and not self.scp._stopping.is_set():
                try:
                    if not self.sock.recv(65536):
                        return
                except socket.timeout:
                    continue
        except OSError:
            pass

    # The association -----------------------------------------------------------

    def run(self):
        record = self.record
        try:
            if not self.negotiate():
                return
            while True:
                pdu_type, body, pdvs = self.recv_pdu()
                if pdu_type == P_DATA_TF:
                    if not self.on_pdata(pdvs):
                        return
                elif pdu_type == A_RELEASE_RQ:
                    record.ended = RELEASE
                    self.on_release()
                    return
                elif pdu_type == A_ABORT:
                    record.ended = ABORT
                    record.peer_abort = (body[2], body[3]) if len(body) >= 4 else None
                    return
                else:
                    self.violation(f"unexpected PDU type {pdu_type:#04x} during the association")
                    record.ended = SCP_ABORT
                    self.abort(2, 2)  # unexpected PDU
                    return
        except ConnectionClosed:
            if record.ended is None:
                record.ended = CLOSE
        except _Stopped:
            if record.ended is None:
                record.ended = STOPPED
        except ProtocolError as exc:
            self.violation(str(exc))
            record.ended = SCP_ABORT
            self.abort(2, 6)  # invalid PDU parameter value
        except OSError:  # a send failed: the peer is gone
            if record.ended is None:
                record.ended = STOPPED if self.scp._stopping.is_set() else CLOSE
        finally:
            if self.message is not None or self.command_bytes:
                self.violation("the association ended with a request only partly received")

    def negotiate(self):
        record = self.record
        pdu_type, body, _ = self.recv_pdu()
        if pdu_type != A_ASSOCIATE_RQ:
            self.violation(f"first PDU is type {pdu_type:#04x}, not A-ASSOCIATE-RQ")
            record.ended = SCP_ABORT
            self.abort(2, 2)
            return False
        if len(body) < 68:
            raise ProtocolError(f"A-ASSOCIATE-RQ of only {len(body)} bytes")
        called_raw, calling_raw = body[4:20], body[20:36]
        record.called_ae, record.calling_ae = _strip(called_raw), _strip(calling_raw)
        for item_type, value in _items(body[68:]):
            if item_type == 0x20:
                pc_id = value[0]
                abstract, syntaxes = None, []
                for sub_type, sub in _items(value[4:]):
                    if sub_type == 0x30:
                        abstract = _strip(sub)
                    elif sub_type == 0x40:
                        syntaxes.append(_strip(sub))
                record.contexts.append((pc_id, abstract, syntaxes))
            elif item_type == 0x50:
                for sub_type, sub in _items(value):
                    record.user_items.append((sub_type, sub))
                    if sub_type == 0x51:
                        record.peer_max_pdu = struct.unpack(">I", sub)[0]
                    elif sub_type == 0x52:
                        record.implementation_class_uid = _strip(sub)
                    elif sub_type == 0x55:
                        record.implementation_version = _strip(sub)

        rejection = None
        if self.scp.ae_title is not None and record.called_ae != self.scp.ae_title:
            rejection = (1, 1, 7)  # permanent, by the service user: called AE title not recognised
        elif callable(self.scp.reject):
            rejection = self.scp.reject(record)
        elif self.scp.reject is not None:
            rejection = tuple(self.scp.reject)
        if rejection:
            record.rejected = rejection
            record.ended = REJECTED
            self.send_pdu(A_ASSOCIATE_RJ, struct.pack(">BBBB", 0, *rejection))
            self.linger()
            return False

        contexts = b""
        for pc_id, abstract, syntaxes in record.contexts:
            choice = self.scp.accept(abstract, list(syntaxes))
            if isinstance(choice, str):
                result, ts = ACCEPTANCE, choice
                record.accepted[pc_id] = choice
            else:
                # The transfer syntax of a refused context is not looked at; send one anyway.
                result, ts = int(choice), (syntaxes[0] if syntaxes else "")
            record.results[pc_id] = result
            contexts += _item(0x21, struct.pack(">BBBB", pc_id, 0, result, 0) + _item(0x40, ts.encode("ascii")))
        user = (_item(0x51, struct.pack(">I", self.scp.max_pdu))
                + _item(0x52, FAKE_IMPLEMENTATION_CLASS_UID.encode("ascii"))
                + _item(0x55, FAKE_IMPLEMENTATION_VERSION.encode("ascii")))
        # The AE title fields of the answer repeat the request's.
        ac = (struct.pack(">HH", 1, 0) + called_raw + calling_raw + bytes(32)
              + _item(0x10, APPLICATION_CONTEXT.encode("ascii")) + contexts + _item(0x50, user))
        self.send_pdu(A_ASSOCIATE_AC, ac)
        return True

    def on_pdata(self, pdvs):
        """Feeds the PDVs of one P-DATA-TF into the request being assembled; False ends the association."""
        record = self.record
        for pdv, data in pdvs:
            if pdv.pc_id not in record.accepted:
                self.violation(f"PDV on presentation context {pdv.pc_id}, which was not accepted")
            if self.pc_id is not None and pdv.pc_id != self.pc_id:
                self.violation(f"PDV on context {pdv.pc_id} inside a request on context {self.pc_id}")
            self.pc_id = pdv.pc_id if self.pc_id is None else self.pc_id
            if pdv.is_command:
                if self.message is not None:
                    raise ProtocolError("command PDV while a data set was still arriving")
                self.command_bytes += data
                if not pdv.is_last:
                    continue
                command = parse_command(bytes(self.command_bytes))
                self.command_bytes = bytearray()
                self.message = Message(record, self.pc_id, command)
                self.check_command(self.message)
                if self.expects_data(command):
                    continue
            else:
                if self.message is None:
                    raise ProtocolError("data PDV with no command awaiting a data set")
                self.dataset += data
                if not pdv.is_last:
                    continue
                self.message.dataset = bytes(self.dataset)
                self.dataset = bytearray()
            message, self.message, self.pc_id = self.message, None, None
            record.messages.append(message)
            self.scp._notify()
            if not self.answer(message):
                return False
        return True

    def expects_data(self, command):
        if DATA_SET_TYPE not in command:
            self.violation("command without Command Data Set Type (0000,0800)")
            return command.us(COMMAND_FIELD) == C_STORE_RQ if COMMAND_FIELD in command else False
        return command.us(DATA_SET_TYPE) != NO_DATA_SET

    def check_command(self, message):
        for element in (COMMAND_FIELD, MESSAGE_ID, AFFECTED_SOP_CLASS):
            if element not in message.command:
                self.violation(f"command without (0000,{element:04x})")
        abstract = dict((pc, a) for pc, a, _ in self.record.contexts).get(message.pc_id)
        if message.sop_class is not None and abstract is not None and message.sop_class != abstract:
            self.violation(f"{message.sop_class} sent on context {message.pc_id}, proposed for {abstract}")

    def answer(self, message):
        """Carries out the behaviour's action; False when it ended the association."""
        action = self.scp._action_for(message)
        message.action = action
        if isinstance(action, NoResponse):
            return True
        if isinstance(action, Abort):
            self.record.ended = SCP_ABORT
            self.abort(action.source, action.reason)
            return False
        if isinstance(action, Close):
            self.record.ended = SCP_CLOSE
            return False
        if not isinstance(action, Respond):
            raise TypeError(f"behaviour gave {action!r}, not an action")
        if action.delay and self.scp._stopping.wait(action.delay):
            raise _Stopped()
        command = response_command(message.command, action)
        try:
            for chunk, is_last in _cut(command, action.split, self.record.peer_max_pdu):
                self.send_pdu(P_DATA_TF, struct.pack(">IBB", len(chunk) + 2, message.pc_id, 1 | (2 if is_last else 0))
                              + chunk)
        except OSError as exc:
            raise ConnectionClosed(f"sending the response failed: {exc}") from exc
        return True

    def on_release(self):
        if self.message is not None or self.command_bytes:
            self.violation("A-RELEASE-RQ in the middle of a request")
        how = self.scp.on_release
        try:
            if how == "reply":
                self.send_pdu(A_RELEASE_RP, bytes(4))
                self.linger()
            elif how == "abort":
                self.abort(0, 0)
            elif how == "ignore":
                while True:  # keep recording until the peer gives up or stop()
                    pdu_type, body, _ = self.recv_pdu()
                    if pdu_type == A_ABORT:
                        self.record.peer_abort = (body[2], body[3]) if len(body) >= 4 else None
                        return
        except OSError:
            pass  # the peer went away first: nothing left to tell it
        except ConnectionClosed:
            pass
        # "close": returning closes the socket without a word


def response_command(request, action):
    """The encoded response to a parsed request command, as the Respond action describes."""
    field = action.command_field
    if field is None:
        field = (request.us(COMMAND_FIELD) if COMMAND_FIELD in request else 0) | 0x8000
    elements = {COMMAND_FIELD: field, DATA_SET_TYPE: NO_DATA_SET, STATUS: action.status}
    # Identifiers are copied as raw bytes, so the answer names exactly what was asked.
    if AFFECTED_SOP_CLASS in request:
        elements[AFFECTED_SOP_CLASS] = request[AFFECTED_SOP_CLASS]
    if MESSAGE_ID in request:
        elements[MESSAGE_ID_RESPONDED_TO] = request[MESSAGE_ID]
    if AFFECTED_SOP_INSTANCE in request:
        elements[AFFECTED_SOP_INSTANCE] = request[AFFECTED_SOP_INSTANCE]
    if action.comment is not None:
        comment = action.comment.encode("ascii")
        elements[ERROR_COMMENT] = comment + b" " * (len(comment) % 2)  # LO pads with a space
    elements.update(action.extra or {})
    for element in action.omit:
        elements.pop(element, None)
    return command_set(elements)


def _cut(data, parts, peer_max_pdu):
    """Yields (chunk, is_last): data in at least `parts` even-length pieces, each fitting the peer's PDUs."""
    size = math.ceil(len(data) / max(1, parts))
    size += size & 1  # keep fragments even, as DCMTK wants
    if peer_max_pdu:
        size = min(size, (peer_max_pdu - 6) & ~1)
    size = max(2, size)
    for start in range(0, len(data), size):
        yield data[start : start + size], start + size >= len(data)


def _split_pdvs(body):
    """Cuts a P-DATA-TF body into [(Pdv, fragment bytes)]; also returns a fault text, or None."""
    pdvs, pos = [], 0
    while pos < len(body):
        if pos + 6 > len(body):
            return pdvs, f"P-DATA-TF ends inside a PDV header at offset {pos}"
        length, pc_id, header = struct.unpack_from(">IBB", body, pos)
        if length < 2 or pos + 4 + length > len(body):
            return pdvs, f"PDV length {length} at offset {pos} does not fit its {len(body)}-byte PDU"
        pdvs.append((Pdv(pc_id, bool(header & 1), bool(header & 2), length - 2), body[pos + 6 : pos + 4 + length]))
        pos += 4 + length
    return pdvs, None


def _item(item_type, value):
    return struct.pack(">BBH", item_type, 0, len(value)) + value
