#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vevuvud::dicom {

enum class ScuErrorKind { ReadFile, Io };

// Failures on the sending side. message() is the one line that logs and the queue's error
// column show: "failed to read/parse DICOM file {path}: {reason}" or "IO error: {error}".
class ScuError {
public:
    static ScuError read_file(std::filesystem::path const& path, std::string_view reason);
    static ScuError io(std::string_view error);

    ScuErrorKind kind() const { return m_kind; }
    std::string const& message() const { return m_message; }

private:
    ScuError(ScuErrorKind kind, std::string message);

    ScuErrorKind m_kind;
    std::string m_message;
};

} // namespace vevuvud::dicom
