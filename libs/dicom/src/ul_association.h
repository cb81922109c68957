#pragma once

// The small association layer the proxy needs from the DICOM toolkit: negotiate on a socket,
// receive one PDU at a time as its PDVs, send PDVs, release and abort. The toolkit's types stay in
// the source file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vevuvud::dicom::ul {

// One presentation data value of a received P-DATA-TF PDU. data stays valid until the next receive.
struct Pdv {
    std::uint8_t context_id = 0;
    bool command = false;
    bool last = false;
    std::span<std::uint8_t const> data;
};

// Source and reason fields of an A-ABORT PDU.
struct AbortInfo {
    std::uint8_t source = 0;
    std::uint8_t reason = 0;
};

// "ServiceUser", "ServiceProvider(UnexpectedPdu)" (and the other reasons) or "Reserved".
std::string abort_source_text(AbortInfo abort);

struct Received {
    enum class Kind {
        PData,          // pdvs holds the PDU's PDVs in wire order
        ReleaseRequest, // A-RELEASE-RQ
        Abort,          // A-ABORT; abort holds its fields
        Timeout,        // no PDU began within the wait
        Error,          // peer closed, read timeout inside a PDU, malformed or oversized PDU; error says which
    };
    Kind kind = Kind::Error;
    std::vector<Pdv> pdvs;
    AbortInfo abort;
    std::string error;
};

// What an acceptor allows. Titles are compared exactly.
struct AcceptSettings {
    std::string ae_title;
    std::vector<std::string> calling_ae_allowlist; // empty: every caller
    std::vector<std::string> transfer_syntaxes;    // accepted set; per context the proposer's first in this set wins
    std::chrono::seconds io_timeout{ 60 };         // each socket read and write, and the wait for the A-ASSOCIATE-RQ
    std::uint32_t max_pdu = 16384;
};

// What a requestor proposes: one presentation context with one or more transfer syntaxes.
struct RequestSettings {
    std::string calling_ae;
    std::string called_ae; // empty: "ANY-SCP"
    std::string host;
    std::uint16_t port = 0;
    std::string abstract_syntax;
    std::vector<std::string> transfer_syntaxes;
    std::chrono::seconds connect_timeout{ 10 }; // per resolved address
    std::chrono::seconds read_timeout{ 300 };   // each socket read, and the waits for A-ASSOCIATE-AC and A-RELEASE-RP
    std::chrono::seconds write_timeout{ 120 };  // each socket write
    std::uint32_t max_pdu = 16384;
};

// One association on one TCP connection. Not thread-safe: one thread owns it.
class Association {
public:
    // Negotiates as acceptor on an accepted, blocking socket; takes ownership of fd (closed on
    // failure too). Refuses a calling AE title that is not allowlisted with A-ASSOCIATE-RJ
    // 1/1/3. Any abstract syntax is accepted. On failure, the toolkit's text or the refusal.
    static std::expected<std::unique_ptr<Association>, std::string> accept(int fd, AcceptSettings const& settings);

    // Resolves host and tries its addresses in turn until one connects, then negotiates as
    // requestor. A rejection or abort by the peer ends the attempt. On failure, the toolkit's
    // text (or the rejection's reasons).
    static std::expected<std::unique_ptr<Association>, std::string> request(RequestSettings const& settings);

    // Dropped at once (no release, no waiting) unless released or aborted before.
    ~Association();
    Association(Association const&) = delete;
    Association& operator=(Association const&) = delete;

    std::string const& calling_ae() const;
    std::string const& called_ae() const;

    // Transfer syntax of an accepted presentation context.
    std::optional<std::string> transfer_syntax(std::uint8_t context_id) const;

    // Waits up to `wait` for the next PDU and reads it whole.
    Received receive(std::chrono::seconds wait);

    // Sends one PDV (split into PDUs of the peer's maximum length when larger).
    // last: whether this PDV ends the command or data set (only its final PDU carries the bit).
    std::expected<void, std::string> send_pdv(
        std::uint8_t context_id, bool command, std::span<std::uint8_t const> data, bool last = true);

    // The first presentation context the acceptor accepted (requestor side).
    std::optional<std::uint8_t> accepted_context() const;

    // The largest PDU the peer takes (0: no limit).
    std::uint32_t peer_max_pdu() const;

    // Requests release and waits for the reply (requestor side). The connection is closed either way.
    std::expected<void, std::string> release();

    // Answers an A-RELEASE-RQ; failures are ignored, the connection is closed afterwards.
    void acknowledge_release();

    // Sends A-ABORT (service user) and closes at once.
    void abort();

    struct Impl;

private:
    explicit Association(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace vevuvud::dicom::ul
