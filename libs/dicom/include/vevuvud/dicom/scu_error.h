#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vevuvud::dicom {

enum class ScuErrorKind { Connect, Association, TransferSyntaxRefused, StoreStatus, Unconfirmed, ReadFile, Io, Join, Protocol };

// Failures on the sending side (forwarding and C-ECHO). message() is the one line that logs, the
// queue's error column and the control plane show.
class ScuError {
public:
    // "failed to connect to {host}:{port}: {error}"
    static ScuError connect(std::string_view host, std::uint16_t port, std::string_view error);
    // "association negotiation failed: {text}"
    static ScuError association(std::string_view text);
    // "destination refused the object's native transfer syntax {uid} (verbatim proxy does not transcode)"
    static ScuError transfer_syntax_refused(std::string_view uid);
    // "C-STORE failed with status 0x{status:04X}{detail}"; detail is " — {comment}" or empty
    static ScuError store_status(std::uint16_t status, std::string_view error_comment);
    // "C-STORE dataset sent but response not confirmed: {text}"
    static ScuError unconfirmed(std::string_view text);
    // "failed to read/parse DICOM file {path}: {reason}"
    static ScuError read_file(std::filesystem::path const& path, std::string_view reason);
    // "IO error: {error}"
    static ScuError io(std::string_view error);
    // "task join error: {text}"
    static ScuError join(std::string_view text);
    // "protocol error: {text}"
    static ScuError protocol(std::string_view text);

    ScuErrorKind kind() const { return m_kind; }
    std::string const& message() const { return m_message; }

private:
    ScuError(ScuErrorKind kind, std::string message);

    ScuErrorKind m_kind;
    std::string m_message;
};

} // namespace vevuvud::dicom
