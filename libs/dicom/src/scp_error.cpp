/*
 * Builds ScpError values for the listener side: each factory pairs one ScpErrorKind with a fixed
 * prefix and the caller's text, and all of them go through the constructor.
 */
#include "vevuvud/dicom/scp_error.h"

#include <fmt/format.h>

#include "vevuvud/support/text.h"

namespace vevuvud::dicom {

// The message is stored only after one_line has processed it, so every formatted address and error
// text from the factories below is kept in that form.
ScpError::ScpError(ScpErrorKind kind, std::string message)
    : m_kind(kind)
    , m_message(one_line(message))
{
}

ScpError ScpError::bind(std::string_view addr, std::string_view error)
{
    return { ScpErrorKind::Bind, fmt::format("failed to bind SCP listener on {}: {}", addr, error) };
}

ScpError ScpError::io(std::string_view error)
{
    return { ScpErrorKind::Io, fmt::format("IO error: {}", error) };
}

ScpError ScpError::association(std::string_view text)
{
    return { ScpErrorKind::Association, fmt::format("association error: {}", text) };
}

ScpError ScpError::channel_send()
{
    return { ScpErrorKind::ChannelSend, "channel send error" };
}

ScpError ScpError::stage(std::string_view error)
{
    return { ScpErrorKind::Stage, fmt::format("failed to write DICOM file to staging: {}", error) };
}

ScpError ScpError::meta_encode(std::string_view text)
{
    return { ScpErrorKind::MetaEncode, fmt::format("failed to encode DICOM Part-10 file meta: {}", text) };
}

} // namespace vevuvud::dicom
