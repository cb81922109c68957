/*
 * Brings the process up in a fixed order: the configuration first, then the log directory under
 * the resolved data directory, then the logger, and only then the lines about the configuration,
 * because nothing can be logged before the logger is installed.
 */
#include "boot.h"

#include <optional>
#include <string>

#include "vevuvud/core/log.h"

namespace vevuvud::service {

namespace {
constexpr char const* TARGET = "vevuvud::boot";
}

std::expected<BootState, Error> boot(std::filesystem::path const& config_path)
{
    // A load failure is kept as text and logged after the logger exists; until then the
    // default-constructed config is used, and its data directory decides where the logs go.
    std::optional<std::string> load_error;
    config::ProxyConfig config;
    if (auto loaded = config::load_config(config_path))
        config = std::move(*loaded);
    else
        load_error = loaded.error().message();

    std::filesystem::path log_dir = config::resolve_data_dir(config, config_path) / "logs";
    std::error_code ignored; // the file writer tries again and reports what is wrong
    std::filesystem::create_directories(log_dir, ignored);

    // Shared by the logger and the returned BootState, so the same ring stays reachable after this
    // call.
    auto ring = std::make_shared<core::LogRing>();
    auto guard = log::install_logger({ .log_dir = log_dir,
        .filter = log::LogFilter::from_env(),
        .console_colours = !log::no_color_requested(),
        .ring = ring });
    if (!guard)
        return std::unexpected(Error{ "cannot start logging", { guard.error() } });

    if (load_error) {
        log::warn(TARGET, "No usable config found; starting with built-in defaults",
            { log::field("path", config_path), log::field("error", *load_error) });
    } else {
        log::info(TARGET, "Loaded configuration", { log::field("path", config_path) });
    }
    return BootState{ std::move(*guard), std::move(config), config_path, std::move(ring) };
}

} // namespace vevuvud::service
