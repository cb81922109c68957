#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vevuvud::config {

enum class ConfigErrorKind { Io, Json, Invalid };

// Every failure of loading, validating or saving the configuration. kind() is for code that must
// react (Invalid becomes HTTP 400 in the control plane); message() is the one line that logs and
// API answers show.
class ConfigError {
public:
    // "failed to read config {path}: {reason}". Used for every file-system failure, saving included.
    static ConfigError io(std::filesystem::path const& path, std::string_view reason);
    static ConfigError io(std::filesystem::path const& path, std::error_code error);
    // "invalid config JSON: {detail}"; the detail names the fault with its line and column.
    static ConfigError json(std::string_view detail);
    // "invalid config: {what}".
    static ConfigError invalid(std::string_view what);

    ConfigErrorKind kind() const { return m_kind; }
    std::string const& message() const { return m_message; }

private:
    ConfigError(ConfigErrorKind kind, std::string message);

    ConfigErrorKind m_kind;
    std::string m_message;
};

} // namespace vevuvud::config
