/*
 * Sends one staged DICOM object to a remote node by C-STORE, byte for byte in its stored transfer
 * syntax, and checks a node with C-ECHO. forward_file gets the object's UIDs and data set extent
 * from inspect_staged_file and opens an association that offers only that syntax. It then writes
 * the command set, streams the data set from the file through send_dataset, reads the answer with
 * read_response and releases. echo follows the same request, command, response and release order,
 * using the verification class and sending no data set. classify turns forward_file's result into
 * a ForwardOutcome and keeps the unconfirmed case apart from plain failures.
 */
#include "vevuvud/dicom/scu.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "ul_association.h"
#include "vevuvud/core/log.h"
#include "vevuvud/dicom/command_set.h"
#include "vevuvud/dicom/staged_file.h"
#include "vevuvud/support/os_error.h"

namespace vevuvud::dicom {

namespace {

// Log target shared by every message written from this file.
constexpr char const* TARGET = "vevuvud_dicom::scu";
// Implicit VR Little Endian, the only transfer syntax echo proposes.
constexpr char const* IMPLICIT_LE = "1.2.840.10008.1.2";
// The data set goes out in blocks of this size; the toolkit cuts each into PDUs of the size the
// destination announced. Memory stays at one block whatever the object's size.
constexpr std::size_t SEND_BLOCK = 256 * 1024;

// Labels a PDU that read_response set aside; Abort and ReleaseRequest get their own text, and
// every other kind falls to the P-DATA-TF label.
std::string pdu_text(ul::Received const& pdu)
{
    switch (pdu.kind) {
    case ul::Received::Kind::Abort:
        return fmt::format("A-ABORT (source {})", ul::abort_source_text(pdu.abort));
    case ul::Received::Kind::ReleaseRequest:
        return "A-RELEASE-RQ";
    default:
        return "P-DATA-TF";
    }
}

// A response command set may be spread over several PDUs; collect its command PDVs up to the one
// with the last-fragment bit. Data PDVs (a response has none) are ignored.
struct ResponseRead {
    std::vector<std::uint8_t> command;
    std::optional<ul::Received> other; // a PDU that was not P-DATA-TF
    std::optional<std::string> error;  // receiving failed
};

// Each receive waits up to timeout on its own, so a response spread over N PDUs may take up to N
// timeouts. Errors and timeouts end the read with the PDU's error text, and any other non-P-DATA
// PDU ends it in other. Example: command PDVs of 40 and 30 bytes in two PDUs, the second carrying
// the last bit, give a 70-byte command.
ResponseRead read_response(ul::Association& association, std::chrono::seconds timeout)
{
    ResponseRead read;
    for (;;) {
        ul::Received pdu = association.receive(timeout);
        if (pdu.kind == ul::Received::Kind::Error || pdu.kind == ul::Received::Kind::Timeout) {
            read.error = pdu.error;
            return read;
        }
        if (pdu.kind != ul::Received::Kind::PData) {
            read.other = std::move(pdu);
            return read;
        }
        bool complete = false;
        for (auto const& pdv : pdu.pdvs) {
            if (!pdv.command)
                continue;
            read.command.insert(read.command.end(), pdv.data.begin(), pdv.data.end());
            // Once a command PDV has carried the last bit, the read ends after this PDU, though
            // later command PDVs in the same PDU are still appended.
            complete = complete || pdv.last;
        }
        if (complete)
            return read;
    }
}

// Sends dataset_size bytes of the file from dataset_offset as the data set, last bit on the end.
std::expected<void, std::string> send_dataset(
    ul::Association& association, std::uint8_t context_id, std::filesystem::path const& path, StagedFileInfo const& info)
{
    // The file is read only in the range inspect_staged_file reported, so bytes before
    // dataset_offset are never sent.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
    in.seekg(static_cast<std::streamoff>(info.dataset_offset));
    // Example: a 600 KiB data set gives a 256 KiB block and sends of 256, 256 and 88 KiB, with the
    // last bit only on the third; a 100 KiB data set gets a 100 KiB block and one send.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(SEND_BLOCK, info.dataset_size)));
    std::uint64_t left = info.dataset_size;
    // A do-while, so that an empty data set still sends one zero-length PDV with the last bit set,
    // which closes the message.
    do {
        std::size_t const take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        // A failed read means the file holds fewer bytes than dataset_size promised; when errno is
        // zero, it is reported as the file having shrunk.
        if (take > 0 && !in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(take)))
            return std::unexpected(fmt::format("cannot read {}: {}", path.string(), errno ? os_error_text(errno) : "file shrank"));
        left -= take;
        if (auto sent = association.send_pdv(context_id, false, std::span(block).first(take), left == 0); !sent)
            return sent;
    } while (left > 0);
    return {};
}

} // namespace

// 0x0001, or any status whose top four bits are 0xB, counts as a warning; for example 0xB007 does
// and 0xA700 does not.
bool is_warning_status(std::uint16_t status)
{
    return status == 0x0001 || (status & 0xF000) == 0xB000;
}

// A confirmed store is Forwarded, only the Unconfirmed kind is SentUnconfirmed, and every other
// error kind is Failed.
ForwardOutcome classify(std::expected<StoreConfirmation, ScuError> const& result)
{
    if (result)
        return ForwardOutcome::Forwarded;
    return result.error().kind() == ScuErrorKind::Unconfirmed ? ForwardOutcome::SentUnconfirmed : ForwardOutcome::Failed;
}

std::expected<StoreConfirmation, ScuError> forward_file(ForwardRequest const& request)
{
    // Supplies the SOP class and instance UIDs, the stored transfer syntax and the data set's
    // offset and size; a failure here ends the forward before any network work.
    auto info = inspect_staged_file(request.staging_path);
    if (!info)
        return std::unexpected(info.error());

    std::string const dest = fmt::format("{}:{}", request.host, request.port);
    log::debug(TARGET, "forwarding object verbatim via C-STORE",
        { log::field("path", request.staging_path), log::field("sop_class", info->sop_class_uid),
            log::field("ts", info->transfer_syntax_uid), log::field("dest", dest), log::field("dest_ae", request.called_ae) });

    ul::RequestSettings settings;
    settings.calling_ae = request.calling_ae;
    settings.called_ae = request.called_ae;
    settings.host = request.host;
    settings.port = request.port;
    settings.abstract_syntax = info->sop_class_uid;
    // Only the stored syntax is offered, so a destination that cannot take it refuses the context
    // rather than receiving converted data.
    settings.transfer_syntaxes = { info->transfer_syntax_uid };
    settings.connect_timeout = std::chrono::seconds(10);
    settings.read_timeout = std::chrono::seconds(300);
    settings.write_timeout = std::chrono::seconds(120);
    auto association = ul::Association::request(settings);
    if (!association)
        return std::unexpected(ScuError::connect(request.host, request.port, association.error()));

    // One context was proposed, so a context exists only if the destination accepted that syntax;
    // its absence becomes TransferSyntaxRefused.
    auto context = (*association)->accepted_context();
    if (!context)
        return std::unexpected(ScuError::transfer_syntax_refused(info->transfer_syntax_uid));

    // Message ID 1 is fixed, as each association carries a single C-STORE; CommandDataSetType
    // 0x0000, unlike echo's NoDataSet, announces that a data set follows.
    auto command = CommandWriter::begin();
    command.put_ui(tag::AffectedSopClassUid, info->sop_class_uid)
        .put_us(tag::CommandField, command::CStoreRq)
        .put_us(tag::MessageId, 1)
        .put_us(tag::Priority, 0x0000)
        .put_us(tag::CommandDataSetType, 0x0000)
        .put_ui(tag::AffectedSopInstanceUid, info->sop_instance_uid);
    if (auto sent = (*association)->send_pdv(*context, true, std::move(command).finish()); !sent)
        return std::unexpected(ScuError::association("failed to send command: " + sent.error()));

    if (auto sent = send_dataset(**association, *context, request.staging_path, *info); !sent)
        return std::unexpected(ScuError::io(sent.error()));

    // From here on the destination may hold the object: anything short of a clear answer is
    // "unconfirmed", never a plain failure that would send it again.
    ResponseRead response = read_response(**association, settings.read_timeout);
    if (response.error)
        return std::unexpected(ScuError::unconfirmed("failed to receive C-STORE-RSP: " + *response.error));
    if (response.other)
        return std::unexpected(ScuError::unconfirmed("unexpected PDU instead of C-STORE-RSP: " + pdu_text(*response.other)));

    // A missing CommandField yields an empty optional, which also fails the comparison and is
    // reported as None.
    auto const field = find_us(response.command, tag::CommandField);
    if (field != command::CStoreRsp) {
        std::string got = field ? fmt::format("Some({})", *field) : std::string("None");
        return std::unexpected(ScuError::unconfirmed("expected C-STORE-RSP (0x8001), got " + got));
    }
    StoreConfirmation confirmation;
    // An absent or zero Status leaves the default confirmation. Example: 0xB000 is a warning and
    // returns a confirmation carrying the status and comment, while 0xA700 is neither and returns
    // a StoreStatus error.
    if (auto status = find_us(response.command, tag::Status); status && *status != 0x0000) {
        std::string comment = find_text(response.command, tag::ErrorComment).value_or(std::string());
        if (!is_warning_status(*status))
            return std::unexpected(ScuError::store_status(*status, comment));
        confirmation = { *status, std::move(comment) };
    }

    if (auto released = (*association)->release(); !released) {
        // The destination has confirmed the store; sending the object again because the goodbye
        // went wrong would store it twice.
        log::warn(TARGET, "C-STORE confirmed but release failed",
            { log::field("dest", dest), log::field("dest_ae", request.called_ae),
                log::field("error", ScuError::association("failed to release: " + released.error()).message()) });
    }
    // Logged whether or not the release succeeded, since the store itself was confirmed above.
    log::info(TARGET, "C-STORE completed (verbatim)",
        { log::field("path", request.staging_path), log::field("dest", dest), log::field("dest_ae", request.called_ae) });
    return confirmation;
}

// Uses the same association steps as forward_file, with shorter timeouts, the verification class
// and a command that has no data set.
std::expected<void, ScuError> echo(EchoRequest const& request)
{
    ul::RequestSettings settings;
    settings.calling_ae = request.calling_ae;
    settings.called_ae = request.called_ae;
    settings.host = request.host;
    settings.port = request.port;
    settings.abstract_syntax = std::string(VERIFICATION_SOP_CLASS);
    settings.transfer_syntaxes = { IMPLICIT_LE };
    settings.connect_timeout = std::chrono::seconds(5);
    settings.read_timeout = std::chrono::seconds(10);
    settings.write_timeout = std::chrono::seconds(10);
    auto association = ul::Association::request(settings);
    if (!association)
        return std::unexpected(ScuError::connect(request.host, request.port, association.error()));

    auto context = (*association)->accepted_context();
    // A refused verification context is a Protocol error here, not a transfer syntax refusal.
    if (!context)
        return std::unexpected(ScuError::protocol("no presentation context for C-ECHO"));

    auto command = CommandWriter::begin();
    command.put_ui(tag::AffectedSopClassUid, VERIFICATION_SOP_CLASS)
        .put_us(tag::CommandField, command::CEchoRq)
        .put_us(tag::MessageId, 1)
        .put_us(tag::CommandDataSetType, command::NoDataSet);
    if (auto sent = (*association)->send_pdv(*context, true, std::move(command).finish()); !sent)
        return std::unexpected(ScuError::association("failed to send C-ECHO: " + sent.error()));

    ResponseRead response = read_response(**association, settings.read_timeout);
    if (response.error)
        return std::unexpected(ScuError::protocol("failed to receive C-ECHO-RSP: " + *response.error));
    // Status is judged only when a command set arrived; a response without a Status field passes.
    if (!response.other) {
        if (auto status = find_us(response.command, tag::Status); status && *status != 0x0000)
            return std::unexpected(ScuError::protocol(fmt::format("C-ECHO failed with status 0x{:04X}", *status)));
    }
    // Any other PDU (an abort, say) is not judged here: the release below tells whether the peer
    // is still there.
    if (auto released = (*association)->release(); !released)
        return std::unexpected(ScuError::association("failed to release C-ECHO: " + released.error()));
    return {};
}

} // namespace vevuvud::dicom
