#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vevuvud/config/config_error.h"

namespace vevuvud::config {

inline constexpr std::uint32_t SUPPORTED_CONFIG_VERSION = 1;

// How a forwarded association picks an AE title: a fixed one from the route, or the one the
// sender used on the incoming association. JSON text: "fixed" / "preserve".
enum class AeMode { Fixed, Preserve };

std::string_view to_string(AeMode mode);
std::optional<AeMode> ae_mode_from_string(std::string_view text);

// The DICOM receiver.
struct ScpConfig {
    std::string bind_addr = "0.0.0.0";
    std::uint16_t port = 11112;
    std::string ae_title = "DICOM_ROUTER";
    std::vector<std::string> calling_ae_allowlist; // empty admits every caller
    std::vector<std::string> ip_allowlist;         // empty admits every address

    bool operator==(ScpConfig const&) const = default;
};

// A destination DICOM node. Every field is required in the file.
struct Dest {
    std::string host;
    std::uint16_t port = 0;
    std::string ae_title;

    bool operator==(Dest const&) const = default;
};

// A forwarding rule. `name` and `dest` are required in the file.
struct Route {
    std::string name;
    bool enabled = true;
    Dest dest;
    AeMode calling_ae_mode = AeMode::Fixed;
    std::string calling_ae = "DICOM_ROUTER";
    AeMode called_ae_mode = AeMode::Fixed;

    bool operator==(Route const&) const = default;
};

// Store-and-forward policy and the data directory. Durations are whole seconds.
struct QueueConfig {
    std::uint64_t retry_window_secs = 86400;
    std::uint64_t backoff_initial_secs = 30;
    std::uint64_t backoff_max_secs = 1800;
    bool delete_after_forward = true;
    std::optional<std::string> data_dir; // unset, empty or blank: derived from the config path
    std::uint64_t poll_interval_secs = 10;
    std::uint32_t max_attempts = 0; // 0: no limit but the retry window
    std::uint64_t retention_secs = 604800;
    std::uint64_t maintenance_interval_secs = 300;

    bool operator==(QueueConfig const&) const = default;
};

// The HTTP control plane.
struct ControlConfig {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 8760;

    bool operator==(ControlConfig const&) const = default;
};

// The whole configuration document. A default-constructed value is the built-in default tree,
// the same value that parsing "{}" yields.
struct ProxyConfig {
    std::uint32_t version = 1;
    ScpConfig scp;
    std::vector<Route> routes;
    QueueConfig queue;
    ControlConfig control;

    bool operator==(ProxyConfig const&) const = default;
};

// %ProgramData%\Zoruredi\Vevuvud\config\vevuvud.json. Where ProgramData is absent (any host but
// Windows, normally) the base is "C:\ProgramData" on Windows and /var/lib elsewhere.
std::filesystem::path default_config_path();

// Why a document could not be read: not well-formed JSON, or JSON that does not fit the records.
enum class DocumentFault { Syntax, Shape };
struct DocumentError {
    DocumentFault fault;
    std::string detail; // names the fault with its line and column
};

// The reading behind parse_config, for callers that answer the two faults differently.
std::expected<ProxyConfig, DocumentError> read_config_document(std::string_view text);

// Parses a configuration document strictly: unknown keys are dropped, everything else that is
// not exactly right (wrong type, out of range, duplicate or missing required key, trailing text,
// a byte-order mark) is a Json error naming the line and column. Does not validate.
std::expected<ProxyConfig, ConfigError> parse_config(std::string_view text);

// Reads, parses and validates the file. Io for any read failure (including invalid UTF-8).
std::expected<ProxyConfig, ConfigError> load_config(std::filesystem::path const& path);

// The checks that the JSON form cannot express: the version, and a non-blank host per route
// (disabled routes included), in that order, stopping at the first failure.
std::expected<void, ConfigError> validate_config(ProxyConfig const& config);

// Two-space pretty JSON, keys in declared order, no trailing line break.
std::string to_json_text(ProxyConfig const& config);

// Writes to_json_text(config) to path, creating missing parent directories. The file is replaced
// atomically: a temporary file beside it is written, flushed and renamed over it, so a reader
// never sees half a file and a failed save leaves the old one intact.
std::expected<void, ConfigError> save_config(std::filesystem::path const& path, ProxyConfig const& config);

// The data directory: queue.data_dir when set and not blank (used untrimmed), else the directory
// of the configuration file, else the grandparent of default_config_path(), else ".".
std::filesystem::path resolve_data_dir(ProxyConfig const& config, std::filesystem::path const& config_path);

} // namespace vevuvud::config
