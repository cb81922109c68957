/*
 * Runs the accepting side of DICOM networking: a listening socket, one thread per accepted
 * connection, and a loop per association that answers C-ECHO and stages C-STORE data sets. run_scp
 * binds, then polls the non-blocking listener at least once a second so a shutdown request is
 * seen. It filters peers by IP allowlist and by MAX_ASSOCIATIONS and starts a thread that runs
 * handle_association. handle_association rebuilds command sets from PDVs, creates an IncomingStore
 * for each C-STORE-RQ and feeds it data PDVs until the last one, then completes it. Finished
 * threads are joined on each pass of the accept loop, and all of them at shutdown.
 */
#include "vevuvud/dicom/scp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "c_store.h"
#include "ul_association.h"
#include "vevuvud/core/log.h"
#include "vevuvud/core/net.h"
#include "vevuvud/support/os_error.h"
#include "vevuvud/dicom/command_set.h"
#include "vevuvud/dicom/dicom_init.h"

namespace vevuvud::dicom {

namespace {

constexpr char const* TARGET = "vevuvud_dicom::scp";
// The wait for each PDU in handle_association and the timeout given to the accept settings.
constexpr std::chrono::seconds IO_TIMEOUT{ 60 };
// Passed to the accept settings as the largest PDU this side takes.
constexpr std::uint32_t MAX_PDU = 16384;
// Command sets are a few hundred bytes; one that keeps growing is not a DIMSE command.
constexpr std::size_t MAX_COMMAND_BYTES = 64 * 1024;

// Peer address as text: IPv4 dotted, IPv6 compressed. An IPv4 peer on a dual-stack listener
// arrives as ::ffff:a.b.c.d and is shown (and allowlisted) as the IPv4 address it is.
struct PeerAddress {
    // Compared with the IP allowlist as text, with no port.
    std::string ip;
    // Used only in log fields.
    std::string with_port;
};

PeerAddress describe_peer(sockaddr_storage const& addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(addr);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return { text, fmt::format("{}:{}", text, ntohs(v4.sin_port)) };
    }
    // Any family other than AF_INET is read as sockaddr_in6.
    auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        in_addr v4{};
        std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], 4);
        inet_ntop(AF_INET, &v4, text, sizeof text);
        return { text, fmt::format("{}:{}", text, ntohs(v6.sin6_port)) };
    }
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // Brackets keep the port's colon apart from the address, as in "[::1]:104".
    return { text, fmt::format("[{}]:{}", text, ntohs(v6.sin6_port)) };
}

// For log fields only: a present field is printed in decimal inside "Some(...)".
std::string command_text(std::optional<std::uint16_t> field)
{
    return field ? fmt::format("Some({})", *field) : std::string("None");
}

// Adapts the UL association to the interface IncomingStore and send_response use.
class AssociationPort final : public ResponsePort {
public:
    explicit AssociationPort(ul::Association& association)
        : m_association(association)
    {
    }

    std::optional<std::string> transfer_syntax(std::uint8_t context_id) const override
    {
        return m_association.transfer_syntax(context_id);
    }

    std::expected<void, std::string> send_command(std::uint8_t context_id, std::span<std::uint8_t const> command) override
    {
        return m_association.send_pdv(context_id, true, command);
    }

private:
    ul::Association& m_association;
};

// Everything one connection thread needs; it lives in a shared_ptr held by that thread's lambda.
struct Connection {
    int fd;
    PeerAddress peer;
    ul::AcceptSettings settings;
    std::filesystem::path staging_dir;
    HandoffSender handoff;
};

// A request without a MessageId is answered as message 1.
std::expected<void, ScpError> answer_echo(ResponsePort& port, std::uint8_t context_id, std::span<std::uint8_t const> command)
{
    auto response = CommandWriter::begin()
                        .put_ui(tag::AffectedSopClassUid, VERIFICATION_SOP_CLASS)
                        .put_us(tag::CommandField, command::CEchoRsp)
                        .put_us(tag::MessageIdBeingRespondedTo, find_us(command, tag::MessageId).value_or(1))
                        .put_us(tag::CommandDataSetType, command::NoDataSet)
                        .put_us(tag::Status, STATUS_SUCCESS);
    return send_response(port, context_id, std::move(response).finish());
}

// One association from negotiation to its end. PDVs are handled one at a time, so a command may
// span several PDUs and a data set may start in the PDU that ends its command: senders are free
// to fragment either way.
std::expected<void, ScpError> handle_association(Connection& connection)
{
    auto accepted = ul::Association::accept(connection.fd, connection.settings);
    // A failed negotiation is reported as is; no abort is sent here.
    if (!accepted)
        return std::unexpected(ScpError::association(accepted.error()));
    ul::Association& association = **accepted;
    std::string const calling_ae = association.calling_ae();
    std::string const called_ae = association.called_ae();
    log::info(TARGET, "association established", { log::field("calling_ae", calling_ae), log::field("called_ae", called_ae) });

    AssociationPort port(association);
    // Bytes of the current command set, gathered across PDVs until one is marked last.
    std::vector<std::uint8_t> command;
    std::optional<IncomingStore> store; // set while a C-STORE's data set is arriving

    for (;;) {
        ul::Received pdu = association.receive(IO_TIMEOUT);
        switch (pdu.kind) {
        case ul::Received::Kind::PData:
            for (ul::Pdv const& pdv : pdu.pdvs) {
                if (store) {
                    if (pdv.command)
                        continue; // a command in the middle of a data set has no meaning: ignored
                    store->append(port, pdv.context_id, pdv.data);
                    if (!pdv.last)
                        continue;
                    // The response goes out on the context of the PDV that ended the data set.
                    auto done = store->complete(port, pdv.context_id, calling_ae, called_ae, connection.handoff);
                    // Reset before the result is checked, so on any outcome an unfinished
                    // temporary file is removed before return.
                    store.reset();
                    if (!done) {
                        association.abort();
                        return done;
                    }
                    continue;
                }
                if (!pdv.command)
                    continue; // data that belongs to no C-STORE (for example a C-FIND identifier)
                command.insert(command.end(), pdv.data.begin(), pdv.data.end());
                // Checked after each append: 64 KiB plus one byte aborts at once rather than
                // waiting for the last fragment.
                if (command.size() > MAX_COMMAND_BYTES) {
                    association.abort();
                    return std::unexpected(ScpError::association(
                        fmt::format("command set exceeds {} bytes; association aborted", MAX_COMMAND_BYTES)));
                }
                if (!pdv.last)
                    continue;

                // An absent CommandField is nullopt and matches neither command, so it is logged
                // as unsupported.
                auto const field = find_us(command, tag::CommandField);
                if (field == command::CStoreRq) {
                    // A missing MessageId becomes 1; missing UIDs stay empty, and IncomingStore
                    // falls back to DEFAULT_SOP_CLASS and a content-hash name.
                    store.emplace(CStoreRequest{ find_us(command, tag::MessageId).value_or(1),
                                      find_ui(command, tag::AffectedSopClassUid), find_ui(command, tag::AffectedSopInstanceUid) },
                        connection.staging_dir);
                } else if (field == command::CEchoRq) {
                    if (auto answered = answer_echo(port, pdv.context_id, command); !answered) {
                        association.abort();
                        return answered;
                    }
                } else {
                    // No response is sent; the command is dropped and the association goes on.
                    log::warn(TARGET, "unsupported DIMSE command", { log::field("command", command_text(field)) });
                }
                // Only a complete command reaches here, so each one starts from an empty buffer.
                command.clear();
            }
            break;
        case ul::Received::Kind::ReleaseRequest:
            // A store still in progress is destroyed on return, removing its partial file.
            association.acknowledge_release();
            return {};
        // The peer has already ended the association, so nothing is sent back, and the result is
        // success either way.
        case ul::Received::Kind::Abort:
            if (store)
                log::warn(TARGET, "association aborted while reading data",
                    { log::field("source", ul::abort_source_text(pdu.abort)) });
            else
                log::warn(TARGET, "association aborted",
                    { log::field("calling_ae", calling_ae), log::field("source", ul::abort_source_text(pdu.abort)) });
            return {};
        case ul::Received::Kind::Timeout:
        case ul::Received::Kind::Error:
            // Timeouts and receive errors abort; only an interrupted data set is returned as a
            // failure, others are just logged.
            association.abort();
            if (store)
                return std::unexpected(ScpError::association(pdu.error));
            log::warn(TARGET, "error receiving PDU", { log::field("error", pdu.error) });
            return {};
        }
    }
}

// Closes the socket on every early return from run_scp.
struct Listener {
    int fd = -1;
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Tries each resolved address in turn, and the first that binds and listens wins; last_error
// starts at EADDRNOTAVAIL so an empty list still reports a reason.
std::expected<void, ScpError> bind_listener(Listener& listener, std::string const& host, std::uint16_t port, std::string const& addr)
{
    auto addresses = core::resolve(host, port, core::Resolve::ForBinding);
    if (!addresses)
        return std::unexpected(ScpError::bind(addr, addresses.error()));
    int last_error = EADDRNOTAVAIL;
    for (auto const& address : *addresses) {
        int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr const*>(&address.address), address.length) == 0 && ::listen(fd, 128) == 0) {
            listener.fd = fd;
            return {};
        }
        last_error = errno;
        ::close(fd);
    }
    return std::unexpected(ScpError::bind(addr, os_error_text(last_error)));
}

struct ConnectionThread {
    std::thread thread;
    // Shared with the thread, which sets it as its very last step.
    std::shared_ptr<std::atomic<bool>> done;
};

// With all set, every thread is joined, which blocks until each association ends; otherwise only
// threads that set done are joined, and those joins return at once.
void reap(std::list<ConnectionThread>& threads, bool all)
{
    for (auto it = threads.begin(); it != threads.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// The transfer syntaxes passed to the accept settings, built once on the first call; the returned
// reference stays valid for the life of the program.
std::vector<std::string> const& accepted_transfer_syntaxes()
{
    static std::vector<std::string> const syntaxes = {
        "1.2.840.10008.1.2",
        "1.2.840.10008.1.2.1",
        "1.2.840.10008.1.2.2",
        "1.2.840.10008.1.2.1.98",
        "1.2.840.10008.1.2.4.50",
        "1.2.840.10008.1.2.4.51",
        "1.2.840.10008.1.2.4.57",
        "1.2.840.10008.1.2.4.70",
        "1.2.840.10008.1.2.4.80",
        "1.2.840.10008.1.2.4.81",
        "1.2.840.10008.1.2.4.90",
        "1.2.840.10008.1.2.4.91",
        "1.2.840.10008.1.2.4.92",
        "1.2.840.10008.1.2.4.93",
        "1.2.840.10008.1.2.4.201",
        "1.2.840.10008.1.2.4.202",
        "1.2.840.10008.1.2.4.203",
        "1.2.840.10008.1.2.4.110",
        "1.2.840.10008.1.2.4.111",
        "1.2.840.10008.1.2.4.112",
        "1.2.840.10008.1.2.4.94",
        "1.2.840.10008.1.2.4.204",
        "1.2.840.10008.1.2.4.100",
        "1.2.840.10008.1.2.4.100.1",
        "1.2.840.10008.1.2.4.101",
        "1.2.840.10008.1.2.4.101.1",
        "1.2.840.10008.1.2.4.102",
        "1.2.840.10008.1.2.4.102.1",
        "1.2.840.10008.1.2.4.103",
        "1.2.840.10008.1.2.4.103.1",
        "1.2.840.10008.1.2.4.104",
        "1.2.840.10008.1.2.4.104.1",
        "1.2.840.10008.1.2.4.105",
        "1.2.840.10008.1.2.4.105.1",
        "1.2.840.10008.1.2.4.106",
        "1.2.840.10008.1.2.4.106.1",
        "1.2.840.10008.1.2.4.107",
        "1.2.840.10008.1.2.4.108",
        "1.2.840.10008.1.2.5",
        "1.2.840.10008.1.2.7.1",
        "1.2.840.10008.1.2.7.2",
        "1.2.840.10008.1.2.7.3",
    };
    return syntaxes;
}

std::expected<void, ScpError> run_scp(config::ScpConfig const& config, std::filesystem::path const& staging_dir,
    HandoffSender handoff, core::ShutdownSignalHandle shutdown)
{
    initialize_dicom();
    std::string const addr = fmt::format("{}:{}", config.bind_addr, config.port);

    std::error_code ec;
    // An existing directory is no error.
    std::filesystem::create_directories(staging_dir, ec);
    if (ec)
        return std::unexpected(ScpError::stage(ec.message()));

    Listener listener;
    if (auto bound = bind_listener(listener, config.bind_addr, config.port, addr); !bound)
        return bound;
    log::info(TARGET, "DICOM SCP (accept-all) listening", { log::field("ae_title", config.ae_title), log::field("addr", addr) });

    // Non-blocking so that accept4 after poll returns EAGAIN instead of hanging when the pending
    // connection has gone.
    int flags = ::fcntl(listener.fd, F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(ScpError::io(os_error_text(errno)));

    // Copied into each Connection, so every association gets the same negotiation rules.
    ul::AcceptSettings const settings{ config.ae_title, config.calling_ae_allowlist, accepted_transfer_syntaxes(), IO_TIMEOUT, MAX_PDU };
    auto active = std::make_shared<std::atomic<int>>(0);
    std::list<ConnectionThread> threads;

    for (;;) {
        // Seen at most about a second after it is set, because of the poll timeout below.
        if (shutdown->is_set()) {
            log::info(TARGET, "DICOM SCP shutting down");
            // Refuse newcomers at once instead of leaving them in the backlog while the open
            // associations finish.
            ::close(std::exchange(listener.fd, -1));
            reap(threads, true);
            return {};
        }
        reap(threads, false);

        // Wait for a connection, but no longer than a second, so a stop request is seen promptly.
        pollfd waiting{ listener.fd, POLLIN, 0 };
        int ready = ::poll(&waiting, 1, 1000);
        // Covers both the timeout and a poll error such as EINTR; either way the loop goes back to
        // the shutdown check.
        if (ready <= 0)
            continue;

        sockaddr_storage peer_addr{};
        socklen_t peer_len = sizeof peer_addr;
        int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            log::error(TARGET, "failed to accept connection", { log::field("error", os_error_text(errno)) });
            // Other accept errors, such as running out of descriptors, pause briefly so the loop
            // does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        PeerAddress peer = describe_peer(peer_addr);

        // An empty allowlist admits every peer; otherwise the text must match exactly, and a
        // mapped IPv6 peer is matched as its IPv4 form.
        if (!config.ip_allowlist.empty() &&
            std::ranges::find(config.ip_allowlist, peer.ip) == config.ip_allowlist.end()) {
            log::warn(TARGET, "rejecting connection: IP not allowlisted", { log::field("peer", peer.with_port) });
            ::close(fd);
            continue;
        }
        // Only this thread adds to the count and connection threads only lower it, so between this
        // check and the increment the count can fall but never pass the limit.
        if (active->load() >= MAX_ASSOCIATIONS) {
            log::warn(TARGET, "rejecting association: max concurrent reached", { log::field("peer", peer.with_port) });
            ::close(fd);
            continue;
        }
        int fd_flags = ::fcntl(fd, F_GETFL);
        // O_NONBLOCK is cleared explicitly, so each association works on a blocking socket.
        if (fd_flags < 0 || ::fcntl(fd, F_SETFL, fd_flags & ~O_NONBLOCK) < 0) {
            log::warn(TARGET, "failed to set stream blocking", { log::field("error", os_error_text(errno)) });
            ::close(fd);
            continue;
        }

        // Counted before the thread exists; the catch below takes it back if the thread cannot be
        // created.
        active->fetch_add(1);
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            auto connection = std::make_shared<Connection>(Connection{ fd, peer, settings, staging_dir, handoff });
            threads.push_back({ std::thread([connection, active, done] {
                                   auto result = handle_association(*connection);
                                   // Lowered before done is set, so a reaped thread is never still
                                   // counted.
                                   active->fetch_sub(1);
                                   if (!result)
                                       log::warn(TARGET, "association handling failed",
                                           { log::field("peer", connection->peer.with_port),
                                               log::field("error", result.error().message()) });
                                   done->store(true);
                               }),
                done });
        } catch (std::exception const& error) {
            // Creating the thread or the Connection failed: the socket is closed and every running
            // association is joined before run_scp returns the error.
            active->fetch_sub(1);
            ::close(fd);
            reap(threads, true);
            return std::unexpected(ScpError::association(fmt::format("task join error: {}", error.what())));
        }
    }
}

} // namespace vevuvud::dicom
