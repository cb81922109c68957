/*
 * Wraps the dcmnet association calls for both roles: accept takes a socket that is already
 * connected and negotiates as acceptor, and request connects out and negotiates as requestor. Both
 * install an AssociationLayer, whose createConnection sets per-socket timeouts and TCP_NODELAY,
 * releases the mutex serialising process-wide toolkit settings, and wraps the socket in a
 * TapConnection. TapConnection feeds every byte it reads into the layer's Wire, which tracks PDU
 * framing to record A-ABORT fields, timeouts and peer closes that the toolkit's conditions blur.
 * receive, send_pdv, release and abort then work on the negotiated association, and Impl's
 * destructor drops whatever is still open.
 */
#include "ul_association.h"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dcmtk/config/osconfig.h"

#include "dcmtk/dcmnet/assoc.h"
#include "dcmtk/dcmnet/dcmlayer.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/dul.h"

#include "vevuvud/core/net.h"
#include "vevuvud/support/text.h"

namespace vevuvud::dicom::ul {

namespace {

// The standard DICOM application context name; accept rejects any other.
constexpr char const* APPLICATION_CONTEXT = "1.2.840.10008.3.1.1.1";

// What the byte stream showed that the toolkit does not report: whether an A-ABORT arrived (and
// its fields), and whether the last failed read was a timeout rather than the peer closing.
struct Wire {
    bool abort_seen = false;
    AbortInfo abort;
    bool timed_out = false;
    bool closed = false;

    // PDU framing state.
    std::uint8_t header[6] = {};
    // Counts the bytes of the current six-byte PDU header gathered so far; while it is below six,
    // incoming bytes belong to the header.
    std::size_t header_fill = 0;
    // body_left counts the body bytes still to come and body_pos is the offset reached inside the
    // body, so a PDU split across reads resumes in place.
    std::uint64_t body_left = 0;
    std::uint64_t body_pos = 0;
    std::uint8_t type = 0;

    // Example: header bytes 07 00 00 00 00 04 give type 0x07 and a four-byte body. Body offsets 2
    // and 3 become the abort source and reason, and after the fourth byte abort_seen turns true
    // and framing restarts.
    void observe(std::uint8_t const* p, std::size_t n)
    {
        while (n > 0) {
            if (header_fill < 6) {
                header[header_fill++] = *p++;
                --n;
                if (header_fill == 6) {
                    type = header[0];
                    // Bytes 2 to 5 hold the body length, most significant byte first; byte 1 is
                    // not used.
                    body_left = (std::uint64_t(header[2]) << 24) | (std::uint64_t(header[3]) << 16) |
                        (std::uint64_t(header[4]) << 8) | header[5];
                    body_pos = 0;
                    // A zero-length body is complete at once, so the next byte starts a new
                    // header.
                    if (body_left == 0)
                        header_fill = 0;
                }
                continue;
            }
            // At most the rest of this PDU's body is consumed, so bytes of the following PDU in
            // the same read go back through the header branch.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left, n));
            if (type == 0x07) {
                for (std::size_t i = 0; i < take; ++i) {
                    std::uint64_t at = body_pos + i;
                    if (at == 2)
                        abort.source = p[i];
                    else if (at == 3)
                        abort.reason = p[i];
                }
            }
            body_pos += take;
            body_left -= take;
            p += take;
            n -= take;
            if (body_left == 0) {
                // Once set, abort_seen is never cleared by this method.
                abort_seen = abort_seen || type == 0x07;
                header_fill = 0;
            }
        }
    }
};

class TapConnection final : public DcmTCPConnection {
public:
    TapConnection(DcmNativeSocketType socket, Wire* wire)
        : DcmTCPConnection(socket)
        , m_wire(wire)
    {
    }

    // Passes every read through unchanged and only records what it saw in the shared Wire.
    ssize_t read(void* buf, size_t nbyte) override
    {
        ssize_t got = DcmTCPConnection::read(buf, nbyte);
        if (got > 0) {
            m_wire->observe(static_cast<std::uint8_t const*>(buf), static_cast<std::size_t>(got));
        } else if (got == 0) {
            m_wire->closed = true;
        } else {
            // With SO_RCVTIMEO set, an expired receive fails with EAGAIN or EWOULDBLOCK; any other
            // error clears timed_out.
            m_wire->timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        }
        return got;
    }

private:
    Wire* m_wire; // owned by the layer, which outlives every connection it creates
};

// Uses whole seconds only, with tv_usec left at zero, and under POSIX a zero value means no
// timeout; setsockopt failures are ignored.
void set_io_timeouts(int fd, std::chrono::seconds read_timeout, std::chrono::seconds write_timeout)
{
    timeval rcv{};
    rcv.tv_sec = static_cast<time_t>(read_timeout.count());
    timeval snd{};
    snd.tv_sec = static_cast<time_t>(write_timeout.count());
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

// The toolkit hands over the connected socket here, on the calling thread, before any PDU moves:
// the one place to give this association its own timeouts and TCP_NODELAY, to watch its bytes,
// and to release the lock that guards the process-wide socket hand-off.
class AssociationLayer final : public DcmTransportLayer {
public:
    // lock points at a unique_lock on the caller's stack and is valid only until forget_lock is
    // called; external_socket marks the accept path, which set dcmExternalSocketHandle.
    AssociationLayer(std::chrono::seconds read_timeout, std::chrono::seconds write_timeout, std::unique_lock<std::mutex>* lock,
        bool external_socket)
        : m_read_timeout(read_timeout)
        , m_write_timeout(write_timeout)
        , m_handoff(lock)
        , m_external_socket(external_socket)
    {
    }

    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool secure) override
    {
        // Only plain TCP is handled; a secure request gets nullptr.
        if (secure)
            return nullptr;
        set_io_timeouts(socket, m_read_timeout, m_write_timeout);
        int on = 1;
        (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connected = true;
        fd = socket;
        // Unlocks only a lock that is still held, so the caller can check owns_lock afterwards to
        // see whether this ran. On the accept path the external handle is cleared first, so that
        // no later network setup reuses this socket.
        if (m_handoff && m_handoff->owns_lock()) {
            if (m_external_socket)
                dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
            m_handoff->unlock();
        }
        // Every connection taps the same Wire, so the layer's wire reflects this association's
        // bytes.
        return new TapConnection(socket, &wire);
    }

    // Must be called before the unique_lock it points at leaves scope; accept and request both do
    // so right after the toolkit call.
    void forget_lock() { m_handoff = nullptr; }

    Wire wire;
    // connected tells callers that the toolkit took the socket, and fd is what abort writes to
    // directly.
    bool connected = false;
    int fd = -1;

private:
    std::chrono::seconds m_read_timeout;
    std::chrono::seconds m_write_timeout;
    std::unique_lock<std::mutex>* m_handoff;
    bool m_external_socket;
};

// The connect timeout is a process-wide toolkit setting, so outgoing connects take turns; the lock
// is released as soon as the connection stands.
std::mutex g_connect;

// dcmnet takes a foreign socket only through one process-wide setting that it reads but never
// resets, so hand-offs are serialised; the lock is released as soon as the toolkit has the socket.
std::mutex g_socket_handoff;

// AE titles are trimmed on the left only; anything after the first non-space is kept as the
// toolkit returned it.
std::string trim_leading_spaces(char const* text)
{
    std::string_view view(text);
    while (!view.empty() && view.front() == ' ')
        view.remove_prefix(1);
    return std::string(view);
}

} // namespace

// Sources 0 and 2 are named and any other source is Reserved. Example: source 2 with reason 6
// gives "ServiceProvider(InvalidPduParameter)", while reason 3 falls to
// "ServiceProvider(Reserved)".
std::string abort_source_text(AbortInfo abort)
{
    switch (abort.source) {
    case 0:
        return "ServiceUser";
    case 2: {
        char const* reason = "Reserved";
        switch (abort.reason) {
        case 0:
            reason = "ReasonNotSpecified";
            break;
        case 1:
            reason = "UnrecognizedPdu";
            break;
        case 2:
            reason = "UnexpectedPdu";
            break;
        case 4:
            reason = "UnrecognizedPduParameter";
            break;
        case 5:
            reason = "UnexpectedPduParameter";
            break;
        case 6:
            reason = "InvalidPduParameter";
            break;
        default:
            break;
        }
        return fmt::format("ServiceProvider({})", reason);
    }
    default:
        return "Reserved";
    }
}

// Owns the toolkit network and association for one Association; requestor decides which drop call
// the destructor uses.
struct Association::Impl {
    bool requestor = false;
    T_ASC_Network* network = nullptr;
    T_ASC_Association* association = nullptr;
    AssociationLayer* layer = nullptr; // owned by network
    std::string calling_ae;
    std::string called_ae;
    // Maps accepted presentation context IDs to their transfer syntax UID; accept or request fills
    // it.
    std::map<std::uint8_t, std::string> contexts;
    // Refilled by each receive; each Pdv's span points at the toolkit's buffer, not at a copy.
    std::vector<Pdv> pdvs;

    // The association is dropped and destroyed before the network it belongs to is dropped.
    ~Impl()
    {
        if (association) {
            if (requestor)
                ASC_dropAssociation(association);
            else
                ASC_dropSCPAssociation(association, 1);
            ASC_destroyAssociation(&association);
        }
        if (network)
            ASC_dropNetwork(&network);
    }
};

Association::Association(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Association::~Association() = default;

std::string const& Association::calling_ae() const
{
    return m_impl->calling_ae;
}

std::string const& Association::called_ae() const
{
    return m_impl->called_ae;
}

// Returns the syntax negotiated for context_id, or nullopt for an ID that was not accepted.
std::optional<std::string> Association::transfer_syntax(std::uint8_t context_id) const
{
    auto found = m_impl->contexts.find(context_id);
    if (found == m_impl->contexts.end())
        return std::nullopt;
    return found->second;
}

// fd must already be a connected socket. While g_socket_handoff is held, fd is published through
// dcmExternalSocketHandle and the toolkit reads the association request on it; createConnection
// releases the lock once the socket is taken. After that the allowlist, the application context
// and each proposed presentation context are checked before the association is acknowledged.
std::expected<std::unique_ptr<Association>, std::string> Association::accept(int fd, AcceptSettings const& settings)
{
    auto impl = std::make_unique<Impl>();
    // The same io_timeout serves as the toolkit timeout and as both socket timeouts.
    int const timeout_secs = static_cast<int>(settings.io_timeout.count());

    OFCondition cond;
    {
        std::unique_lock<std::mutex> handoff(g_socket_handoff);
        dcmExternalSocketHandle.set(fd);
        // With the external handle set the toolkit makes no listening socket of its own.
        cond = ASC_initializeNetwork(NET_ACCEPTOR, 0, timeout_secs, &impl->network);
        if (cond.good()) {
            impl->layer = new AssociationLayer(settings.io_timeout, settings.io_timeout, &handoff, true);
            cond = ASC_setTransportLayer(impl->network, impl->layer, 1);
            if (cond.good())
                cond = ASC_receiveAssociation(impl->network, &impl->association, static_cast<long>(settings.max_pdu));
            // handoff ends with this block, so the layer must stop pointing at it.
            impl->layer->forget_lock();
        }
        // createConnection never ran, so the handle and the lock are cleared here instead.
        if (handoff.owns_lock()) {
            dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
            handoff.unlock();
        }
    }
    // A peer that resets at once fails inside the toolkit before it took the socket.
    if (!impl->layer || !impl->layer->connected)
        ::close(fd);
    if (cond.bad())
        return std::unexpected(one_line(cond.text()));

    T_ASC_Association* assoc = impl->association;
    // The zeroed buffers leave an empty title if the toolkit fills nothing in.
    char calling[65] = {};
    char called[65] = {};
    char responding[65] = {};
    ASC_getAPTitles(assoc->params, calling, sizeof calling, called, sizeof called, responding, sizeof responding);
    impl->calling_ae = trim_leading_spaces(calling);
    impl->called_ae = trim_leading_spaces(called);

    // Rejects permanently as service user with the given reason and returns why as the error; the
    // Impl destructor then drops the association.
    auto reject = [&](T_ASC_RejectParametersReason reason, std::string why) -> std::unexpected<std::string> {
        T_ASC_RejectParameters rj = { ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, reason };
        (void)ASC_rejectAssociation(assoc, &rj);
        return std::unexpected(std::move(why));
    };

    // An empty allowlist admits every calling AE; otherwise the trimmed title must equal an entry
    // exactly.
    if (!settings.calling_ae_allowlist.empty()) {
        bool allowed = false;
        for (auto const& entry : settings.calling_ae_allowlist)
            allowed = allowed || entry == impl->calling_ae;
        if (!allowed)
            return reject(ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED,
                fmt::format("calling AE title '{}' is not allowlisted", impl->calling_ae));
    }

    char context_name[65] = {};
    ASC_getApplicationContextName(assoc->params, context_name, sizeof context_name);
    if (std::string_view(context_name) != APPLICATION_CONTEXT)
        return reject(ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED,
            fmt::format("application context name '{}' not supported", context_name));

    int const count = ASC_countPresentationContexts(assoc->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext pc;
        bool const read_ok = ASC_getPresentationContext(assoc->params, i, &pc).good();
        if (pc.presentationContextID == 0)
            continue;
        // More than the toolkit's maximum of proposed syntaxes reads as an error with the first
        // ones filled in; those still count.
        int const proposed = read_ok ? pc.transferSyntaxCount : DICOM_MAXTRANSFERSYNTAXES;
        char const* chosen = nullptr;
        // The proposer's order decides: the first proposed syntax found anywhere in
        // settings.transfer_syntaxes wins. Example: proposed Explicit then Implicit VR Little
        // Endian, with Implicit then Explicit configured, chooses Explicit.
        for (int k = 0; k < proposed && !chosen; ++k) {
            for (auto const& ts : settings.transfer_syntaxes) {
                if (ts == pc.proposedTransferSyntaxes[k]) {
                    chosen = pc.proposedTransferSyntaxes[k];
                    break;
                }
            }
        }
        // Every context gets an answer: one left alone would vanish from the A-ASSOCIATE-AC.
        if (chosen) {
            ASC_acceptPresentationContext(assoc->params, pc.presentationContextID, chosen);
            impl->contexts[pc.presentationContextID] = chosen;
        } else {
            ASC_refusePresentationContext(assoc->params, pc.presentationContextID, ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
        }
    }

    // Sends the acceptance with the answers set above; on failure the error is returned and the
    // destructor drops the association.
    cond = ASC_acknowledgeAssociation(assoc);
    if (cond.bad())
        return std::unexpected(one_line(cond.text()));
    return std::unique_ptr<Association>(new Association(std::move(impl)));
}

// Tries each resolved address in order. Toolkit setup failures return at once, and only a
// connection that never came up moves on to the next address; IPv6 addresses are skipped, with
// their reason kept in last_error.
std::expected<std::unique_ptr<Association>, std::string> Association::request(RequestSettings const& settings)
{
    auto addresses = core::resolve(settings.host, settings.port, core::Resolve::ForConnecting);
    if (!addresses)
        return std::unexpected(fmt::format("cannot resolve {}: {}", settings.host, addresses.error()));
    if (addresses->empty())
        return std::unexpected(fmt::format("{} has no address", settings.host));

    std::string last_error;
    for (auto const& resolved : *addresses) {
        std::string const& address = resolved.text;
        if (resolved.family != AF_INET) {
            // DCMTK 3.6.7 splits "host:port" at the first colon and connects over IPv4 only.
            last_error = fmt::format("cannot connect to IPv6 address {}: not supported by the DICOM toolkit", address);
            continue;
        }
        auto impl = std::make_unique<Impl>();
        impl->requestor = true;
        // A fresh network for each address, with read_timeout as the toolkit's timeout.
        OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, static_cast<int>(settings.read_timeout.count()), &impl->network);
        if (cond.bad())
            return std::unexpected(one_line(cond.text()));

        T_ASC_Parameters* params = nullptr;
        cond = ASC_createAssociationParameters(&params, static_cast<long>(settings.max_pdu));
        if (cond.bad())
            return std::unexpected(one_line(cond.text()));
        // An empty called AE is replaced by ANY-SCP, which is also what called_ae() reports
        // afterwards.
        std::string const called = settings.called_ae.empty() ? std::string("ANY-SCP") : settings.called_ae;
        ASC_setAPTitles(params, settings.calling_ae.c_str(), called.c_str(), nullptr);
        std::string const peer = fmt::format("{}:{}", address, settings.port);
        ASC_setPresentationAddresses(params, "localhost", peer.c_str());
        std::vector<char const*> syntaxes;
        for (auto const& ts : settings.transfer_syntaxes)
            syntaxes.push_back(ts.c_str());
        // A single context, ID 1, with the one abstract syntax and every configured transfer
        // syntax.
        cond = ASC_addPresentationContext(params, 1, settings.abstract_syntax.c_str(), syntaxes.data(), static_cast<int>(syntaxes.size()));
        if (cond.bad()) {
            ASC_destroyAssociationParameters(&params);
            return std::unexpected(one_line(cond.text()));
        }

        // Deferred, so the lock is taken only just before the process-wide connect timeout is set;
        // createConnection releases it once the TCP connection stands.
        std::unique_lock<std::mutex> connect_lock(g_connect, std::defer_lock);
        impl->layer = new AssociationLayer(settings.read_timeout, settings.write_timeout, &connect_lock, false);
        cond = ASC_setTransportLayer(impl->network, impl->layer, 1);
        if (cond.bad()) {
            ASC_destroyAssociationParameters(&params);
            return std::unexpected(one_line(cond.text()));
        }
        connect_lock.lock();
        dcmConnectionTimeout.set(static_cast<Sint32>(settings.connect_timeout.count()));
        // The association owns params from here on, even when the request fails.
        cond = ASC_requestAssociation(impl->network, params, &impl->association);
        // Still held only if createConnection never ran, as when the connect itself failed.
        if (connect_lock.owns_lock())
            connect_lock.unlock();
        impl->layer->forget_lock();

        if (cond.good()) {
            T_ASC_Association* assoc = impl->association;
            // Only accepted contexts are recorded, so accepted_context is empty when the peer
            // refused every syntax.
            int const count = ASC_countPresentationContexts(assoc->params);
            for (int i = 0; i < count; ++i) {
                T_ASC_PresentationContext pc;
                if (ASC_getPresentationContext(assoc->params, i, &pc).good() && pc.resultReason == ASC_P_ACCEPTANCE)
                    impl->contexts.emplace(pc.presentationContextID, pc.acceptedTransferSyntax);
            }
            impl->calling_ae = settings.calling_ae;
            impl->called_ae = called;
            return std::unique_ptr<Association>(new Association(std::move(impl)));
        }

        // A rejection is final: the reasons are returned without trying another address.
        if (cond == DUL_ASSOCIATIONREJECTED) {
            T_ASC_RejectParameters rejection;
            OFString reasons;
            ASC_getRejectParameters(impl->association->params, &rejection);
            ASC_printRejectParameters(reasons, &rejection);
            return std::unexpected(one_line(std::string("Association Rejected: ") + reasons.c_str()));
        }
        last_error = one_line(cond.text());
        // Only a connection that never stood is worth another address; a peer that answered and
        // then broke off has said what it thinks.
        if (impl->layer->connected)
            return std::unexpected(last_error);
    }
    // Reached when every address was IPv6 or none connected; last_error holds the reason for the
    // last one.
    return std::unexpected(last_error);
}

// std::map keeps the IDs ordered, so this is the lowest accepted ID; request proposes only ID 1.
std::optional<std::uint8_t> Association::accepted_context() const
{
    if (m_impl->contexts.empty())
        return std::nullopt;
    return m_impl->contexts.begin()->first;
}

// Needs a live association; the value is the peer's maximum receive size taken from negotiation.
std::uint32_t Association::peer_max_pdu() const
{
    return static_cast<std::uint32_t>(m_impl->association->params->theirMaxPDUReceiveSize);
}

// The association is destroyed whether or not the release succeeded.
std::expected<void, std::string> Association::release()
{
    OFCondition cond = ASC_releaseAssociation(m_impl->association);
    ASC_destroyAssociation(&m_impl->association);
    if (cond.bad())
        return std::unexpected(one_line(cond.text()));
    return {};
}

Received Association::receive(std::chrono::seconds wait)
{
    Received out;
    Wire& wire = m_impl->layer->wire;
    // The timeout and close flags describe only this call; abort_seen is not reset here.
    wire.timed_out = false;
    wire.closed = false;
    m_impl->pdvs.clear();

    DUL_PDVLIST list{};
    // DUL_NOBLOCK with a timeout bounds the wait to wait seconds.
    OFCondition cond = DUL_ReadPDVs(&m_impl->association->DULassociation, &list, DUL_NOBLOCK, static_cast<int>(wait.count()));
    if (cond == DUL_PDATAPDUARRIVED) {
        DUL_PDV pdv;
        while (DUL_NextPDV(&m_impl->association->DULassociation, &pdv).good()) {
            m_impl->pdvs.push_back(Pdv{ pdv.presentationContextID, pdv.pdvType == DUL_COMMANDPDV, pdv.lastPDV != OFFalse,
                std::span<std::uint8_t const>(static_cast<std::uint8_t const*>(pdv.data), pdv.fragmentLength) });
        }
        out.kind = Received::Kind::PData;
        out.pdvs = m_impl->pdvs;
        return out;
    }
    if (cond == DUL_PEERREQUESTEDRELEASE) {
        out.kind = Received::Kind::ReleaseRequest;
        return out;
    }
    if (cond == DUL_READTIMEOUT) {
        out.kind = Received::Kind::Timeout;
        out.error = fmt::format("no PDU within {} s", wait.count());
        return out;
    }
    if (cond == DUL_PEERABORTEDASSOCIATION) {
        // The toolkit reports a real A-ABORT, the peer closing and a socket timeout alike.
        if (wire.abort_seen) {
            out.kind = Received::Kind::Abort;
            out.abort = wire.abort;
            return out;
        }
        out.kind = Received::Kind::Error;
        out.error = wire.timed_out ? "read timed out" : "connection closed by peer";
        return out;
    }
    out.kind = Received::Kind::Error;
    // The toolkit's own words for a socket timeout or a closed connection vary with where in a
    // PDU it happened; what the bytes showed says it plainly.
    if (wire.timed_out)
        out.error = "read timed out";
    else if (wire.closed)
        out.error = "connection closed by peer";
    else if (cond.good())
        out.error = "unexpected PDU during the association; association aborted";
    else
        out.error = one_line(cond.text());
    return out;
}

// Wraps data in one PDV and writes it; the toolkit struct takes a non-const pointer, hence the
// const_cast.
std::expected<void, std::string> Association::send_pdv(
    std::uint8_t context_id, bool command, std::span<std::uint8_t const> data, bool last)
{
    DUL_PDV pdv;
    pdv.fragmentLength = static_cast<unsigned long>(data.size());
    pdv.presentationContextID = context_id;
    pdv.lastPDV = last ? OFTrue : OFFalse;
    pdv.pdvType = command ? DUL_COMMANDPDV : DUL_DATASETPDV;
    pdv.data = const_cast<std::uint8_t*>(data.data());
    DUL_PDVLIST list{};
    list.count = 1;
    list.pdv = &pdv;
    OFCondition cond = DUL_WritePDVs(&m_impl->association->DULassociation, &list);
    if (cond.bad())
        return std::unexpected(one_line(cond.text()));
    return {};
}

void Association::acknowledge_release()
{
    (void)ASC_acknowledgeRelease(m_impl->association);
}

void Association::abort()
{
    // The toolkit's abort waits up to the network timeout for the peer to close; a peer being
    // dropped for misbehaving does not deserve that wait. A-ABORT, source service user, reason 0.
    static constexpr std::uint8_t pdu[10] = { 0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0 };
    // Skipped when no socket was handed over; MSG_NOSIGNAL avoids SIGPIPE if the peer has already
    // gone.
    if (m_impl->layer && m_impl->layer->fd >= 0)
        (void)::send(m_impl->layer->fd, pdu, sizeof pdu, MSG_NOSIGNAL);
    (void)ASC_dropAssociation(m_impl->association);
}

} // namespace vevuvud::dicom::ul
