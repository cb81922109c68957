/*
 * Loads, checks and saves the configuration file, and works out the data directory, on top of a
 * thin layer of platform file calls. load_config reads the raw bytes and rejects invalid UTF-8 as
 * an Io error. It then passes the text to parse_config and the result to validate_config, stopping
 * at the first failure. save_config serialises with to_json_text, writes a hidden temporary file
 * beside the target, flushes it, renames it over the target and then flushes the directory. Each
 * failure becomes ConfigError::io naming a path.
 */
#include "vevuvud/config/config.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "vevuvud/support/text.h"

namespace vevuvud::config {

namespace {

// Must run before anything else that can set errno, such as a close, or the reported reason will
// be the wrong one.
std::error_code last_os_error()
{
    return std::error_code(errno, std::generic_category());
}

// The few file operations std::filesystem does not offer (reading with the OS reason for a
// failure, flushing to disk), on the platform's descriptor API.
#ifdef _WIN32
int open_for_reading(std::filesystem::path const& path) { return _wopen(path.c_str(), _O_RDONLY | _O_BINARY); }
int open_for_writing(std::filesystem::path const& path)
{
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long long read_some(int fd, char* buffer, std::size_t size) { return _read(fd, buffer, static_cast<unsigned>(size)); }
long long write_some(int fd, char const* buffer, std::size_t size)
{
    return _write(fd, buffer, static_cast<unsigned>(size));
}
int flush_to_disk(int fd) { return _commit(fd); }
int close_file(int fd) { return _close(fd); }
unsigned long process_id() { return static_cast<unsigned long>(_getpid()); }
#else
int open_for_reading(std::filesystem::path const& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int open_for_writing(std::filesystem::path const& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
long long read_some(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
long long write_some(int fd, char const* buffer, std::size_t size) { return ::write(fd, buffer, size); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }
#endif

// Reads to end of file in 16 KiB chunks and retries reads interrupted by a signal. On a read
// error, errno is captured before the descriptor is closed. An empty file yields an empty string,
// which still goes on to parse_config.
std::expected<std::string, std::error_code> read_file(std::filesystem::path const& path)
{
    int const fd = open_for_reading(path);
    if (fd < 0)
        return std::unexpected(last_os_error());
    std::string text;
    char buffer[16384];
    while (true) {
        long long const count = read_some(fd, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::error_code const error = last_os_error();
            close_file(fd);
            return std::unexpected(error);
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close_file(fd);
    return text;
}

// Writes the whole text and waits until it is on disk; the file is closed either way.
std::expected<void, std::error_code> write_durably(std::filesystem::path const& path, std::string_view text)
{
    int const fd = open_for_writing(path);
    if (fd < 0)
        return std::unexpected(last_os_error());
    auto fail = [fd] {
        std::error_code const error = last_os_error();
        close_file(fd);
        return std::unexpected(error);
    };
    // A write may take only part of the text, so the loop drops what was written and continues
    // until nothing is left. An interrupted write is retried from the same point.
    while (!text.empty()) {
        long long const count = write_some(fd, text.data(), text.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail();
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    // The flush comes before the close, so data that never reached the disk is reported as a
    // failed save.
    if (flush_to_disk(fd) != 0)
        return fail();
    if (close_file(fd) != 0)
        return std::unexpected(last_os_error());
    return {};
}

// A rename is only durable once the directory that holds the name is flushed too.
std::expected<void, std::error_code> flush_directory([[maybe_unused]] std::filesystem::path const& directory)
{
#ifdef _WIN32
    // Windows has no way to flush a directory through this API; NTFS journals the rename.
    return {};
#else
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_os_error());
    int const result = ::fsync(fd);
    // Some file systems cannot flush a directory at all; the rename stands regardless.
    std::error_code const error = result != 0 && errno != EINVAL ? last_os_error() : std::error_code{};
    ::close(fd);
    if (error)
        return std::unexpected(error);
    return {};
#endif
}

// Beside the target, so the rename stays within one file system; hidden, and unique per process
// and per save so that concurrent saves never write into each other's file.
std::filesystem::path temporary_path_for(std::filesystem::path const& path)
{
    // Example: saving /srv/cfg.json from process 4210 writes /srv/.cfg.json.tmp-4210-0, and the
    // next save uses .tmp-4210-1. The atomic counter keeps threads of one process apart and the
    // process id keeps processes apart.
    static std::atomic<unsigned long long> counter{0};
    std::filesystem::path name(".");
    name += path.filename();
    name += ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(counter.fetch_add(1));
    return path.parent_path() / name;
}

// Text from the configuration is UTF-8; Windows would read a plain std::string in the ANSI code
// page instead.
std::filesystem::path path_from_utf8(std::string const& text)
{
#ifdef _WIN32
    std::string const valid = to_valid_utf8(text);
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
#else
    return std::filesystem::path(text);
#endif
}

// Falls back to the fixed base when ProgramData is unset or empty. On non-Windows hosts a value
// that is not valid UTF-8 is ignored as well.
std::filesystem::path program_data()
{
#ifdef _WIN32
    if (wchar_t const* value = _wgetenv(L"ProgramData"); value && *value)
        return std::filesystem::path(value);
    return std::filesystem::path("C:\\ProgramData");
#else
    if (char const* value = std::getenv("ProgramData"); value && *value && is_valid_utf8(value))
        return std::filesystem::path(value);
    return std::filesystem::path("/var/lib");
#endif
}

} // namespace

std::filesystem::path default_config_path()
{
    return program_data() / "Zoruredi" / "Vevuvud" / "config" / "vevuvud.json";
}

std::expected<ProxyConfig, ConfigError> load_config(std::filesystem::path const& path)
{
    auto text = read_file(path);
    if (!text)
        return std::unexpected(ConfigError::io(path, text.error()));
    // Bad UTF-8 is reported as a read failure of kind Io, not as a JSON fault, so the message
    // carries the file path.
    if (!is_valid_utf8(*text))
        return std::unexpected(ConfigError::io(path, "stream did not contain valid UTF-8"));
    auto config = parse_config(*text);
    if (!config)
        return std::unexpected(config.error());
    if (auto valid = validate_config(*config); !valid)
        return std::unexpected(valid.error());
    return config;
}

std::expected<void, ConfigError> validate_config(ProxyConfig const& config)
{
    // The version is checked before any route, so a file of another version is reported as such
    // even when its routes are also wrong.
    if (config.version != SUPPORTED_CONFIG_VERSION) {
        return std::unexpected(ConfigError::invalid("unsupported config version " + std::to_string(config.version) +
            " (expected " + std::to_string(SUPPORTED_CONFIG_VERSION) + ")"));
    }
    // Disabled routes too: enabling one later through the control plane must not be what
    // reveals that it cannot work.
    for (Route const& route : config.routes) {
        // A host that trim_unicode leaves empty is rejected, not only the literal empty string.
        if (trim_unicode(route.dest.host).empty())
            return std::unexpected(ConfigError::invalid("route '" + route.name + "' has an empty destination host"));
    }
    return {};
}

std::expected<void, ConfigError> save_config(std::filesystem::path const& path, ProxyConfig const& config)
{
    std::string const text = to_json_text(config);

    // A bare file name has an empty parent. Then no directory is created, and "." is the directory
    // flushed at the end.
    std::filesystem::path const directory = path.parent_path();
    if (!directory.empty()) {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error)
            return std::unexpected(ConfigError::io(directory, error));
    }

    std::filesystem::path const temporary = temporary_path_for(path);
    // Removes the temporary file and passes the error through, so a failed write or rename leaves
    // no stray file and the message keeps the original reason.
    auto discard = [&temporary](std::error_code error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error;
    };
    if (auto written = write_durably(temporary, text); !written)
        return std::unexpected(ConfigError::io(path, discard(written.error())));

    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error)
        return std::unexpected(ConfigError::io(path, discard(error)));

    // By this point the new file is already in place under the target name, so an error here is
    // returned even though the replacement has happened. There is nothing to discard, since the
    // temporary name no longer exists.
    if (auto flushed = flush_directory(directory.empty() ? std::filesystem::path(".") : directory); !flushed)
        return std::unexpected(ConfigError::io(path, flushed.error()));
    return {};
}

// Example: with no data_dir and config_path /etc/r/cfg.json the result is /etc/r. With a bare
// cfg.json the grandparent of default_config_path() is used, which is the directory above its
// config folder.
std::filesystem::path resolve_data_dir(ProxyConfig const& config, std::filesystem::path const& config_path)
{
    if (config.queue.data_dir && !trim_unicode(*config.queue.data_dir).empty())
        return path_from_utf8(*config.queue.data_dir);
    if (std::filesystem::path parent = config_path.parent_path(); !parent.empty())
        return parent;
    if (std::filesystem::path base = default_config_path().parent_path().parent_path(); !base.empty())
        return base;
    return std::filesystem::path(".");
}

} // namespace vevuvud::config
