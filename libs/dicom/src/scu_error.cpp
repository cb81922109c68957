/*
 * Builds ScuError values for the forwarding side: each factory joins one ScuErrorKind to a fixed
 * prefix and its arguments. The constructor keeps the text only after one_line has processed it.
 */
#include "vevuvud/dicom/scu_error.h"

#include <utility>

#include <fmt/format.h>

#include "vevuvud/support/text.h"

namespace vevuvud::dicom {

ScuError::ScuError(ScuErrorKind kind, std::string message)
    : m_kind(kind)
    , m_message(one_line(message))
{
}

ScuError ScuError::connect(std::string_view host, std::uint16_t port, std::string_view error)
{
    return { ScuErrorKind::Connect, fmt::format("failed to connect to {}:{}: {}", host, port, error) };
}

ScuError ScuError::association(std::string_view text)
{
    return { ScuErrorKind::Association, fmt::format("association negotiation failed: {}", text) };
}

ScuError ScuError::transfer_syntax_refused(std::string_view uid)
{
    // The message names the refused UID and states that no transcoding is attempted.
    return { ScuErrorKind::TransferSyntaxRefused,
        fmt::format("destination refused the object's native transfer syntax {} (verbatim proxy does not transcode)", uid) };
}

ScuError ScuError::store_status(std::uint16_t status, std::string_view error_comment)
{
    // Example: status 0xA700 with comment "out of resources" gives "C-STORE failed with status
    // 0xA700 — out of resources"; an empty comment drops the dash part.
    std::string detail = error_comment.empty() ? std::string() : fmt::format(" \u2014 {}", error_comment);
    return { ScuErrorKind::StoreStatus, fmt::format("C-STORE failed with status 0x{:04X}{}", status, detail) };
}

// classify maps this kind, and only this one, to SentUnconfirmed.
ScuError ScuError::unconfirmed(std::string_view text)
{
    return { ScuErrorKind::Unconfirmed, fmt::format("C-STORE dataset sent but response not confirmed: {}", text) };
}

ScuError ScuError::read_file(std::filesystem::path const& path, std::string_view reason)
{
    return { ScuErrorKind::ReadFile, fmt::format("failed to read/parse DICOM file {}: {}", path.string(), reason) };
}

ScuError ScuError::io(std::string_view error)
{
    return { ScuErrorKind::Io, fmt::format("IO error: {}", error) };
}

ScuError ScuError::join(std::string_view text)
{
    return { ScuErrorKind::Join, fmt::format("task join error: {}", text) };
}

ScuError ScuError::protocol(std::string_view text)
{
    return { ScuErrorKind::Protocol, fmt::format("protocol error: {}", text) };
}

} // namespace vevuvud::dicom
