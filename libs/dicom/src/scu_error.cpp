#include "vevuvud/dicom/scu_error.h"

#include <utility>

#include "vevuvud/support/text.h"

namespace vevuvud::dicom {

ScuError ScuError::read_file(std::filesystem::path const& path, std::string_view reason)
{
    std::string message = "failed to read/parse DICOM file ";
    message += path.string();
    message += ": ";
    message += reason;
    return ScuError(ScuErrorKind::ReadFile, one_line(message));
}

ScuError ScuError::io(std::string_view error)
{
    std::string message = "IO error: ";
    message += error;
    return ScuError(ScuErrorKind::Io, one_line(message));
}

ScuError::ScuError(ScuErrorKind kind, std::string message)
    : m_kind(kind)
    , m_message(std::move(message))
{
}

} // namespace vevuvud::dicom
