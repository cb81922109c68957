#pragma once

#include <string>
#include <string_view>

namespace vevuvud::dicom {

enum class ScpErrorKind { Bind, Io, Association, ChannelSend, Stage, MetaEncode };

// Failures of the receiver. message() is the one line the logs show.
class ScpError {
public:
    // "failed to bind SCP listener on {addr}: {error}"
    static ScpError bind(std::string_view addr, std::string_view error);
    // "IO error: {error}"
    static ScpError io(std::string_view error);
    // "association error: {text}"
    static ScpError association(std::string_view text);
    // "channel send error"
    static ScpError channel_send();
    // "failed to write DICOM file to staging: {error}"
    static ScpError stage(std::string_view error);
    // "failed to encode DICOM Part-10 file meta: {text}"
    static ScpError meta_encode(std::string_view text);

    ScpErrorKind kind() const { return m_kind; }
    std::string const& message() const { return m_message; }

private:
    ScpError(ScpErrorKind kind, std::string message);

    ScpErrorKind m_kind;
    std::string m_message;
};

} // namespace vevuvud::dicom
