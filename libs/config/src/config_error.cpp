#include "vevuvud/config/config_error.h"

#include <utility>

#include "vevuvud/support/text.h"

namespace vevuvud::config {

namespace {

// The path as the platform writes it, as UTF-8 text (on Windows path::string() would use the
// ANSI code page and can throw).
std::string path_text(std::filesystem::path const& path)
{
    std::u8string const text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

ConfigError::ConfigError(ConfigErrorKind kind, std::string message)
    : m_kind(kind)
    , m_message(std::move(message))
{
}

ConfigError ConfigError::io(std::filesystem::path const& path, std::string_view reason)
{
    return ConfigError(ConfigErrorKind::Io,
        one_line("failed to read config " + path_text(path) + ": " + std::string(reason)));
}

ConfigError ConfigError::io(std::filesystem::path const& path, std::error_code error)
{
    return io(path, error.message());
}

ConfigError ConfigError::json(std::string_view detail)
{
    return ConfigError(ConfigErrorKind::Json, one_line("invalid config JSON: " + std::string(detail)));
}

ConfigError ConfigError::invalid(std::string_view what)
{
    return ConfigError(ConfigErrorKind::Invalid, one_line("invalid config: " + std::string(what)));
}

} // namespace vevuvud::config
