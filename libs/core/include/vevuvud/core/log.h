#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vevuvud::log {

// Most severe first; a filter admits an event whose level is at or above its threshold.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

// The level as it appears in a line: right-aligned in five columns ("ERROR", " WARN", " INFO",
// "DEBUG", "TRACE").
std::string_view level_text(Level level);

// One name=value pair after the message. Values are plain display text: no quotes, paths as the
// platform writes them, numbers in decimal.
struct Field {
    std::string name;
    std::string value;
};

inline std::string field_text(std::string_view value) { return std::string(value); }
inline std::string field_text(std::string const& value) { return value; }
inline std::string field_text(char const* value) { return value ? std::string(value) : std::string(); }
inline std::string field_text(std::filesystem::path const& value) { return value.string(); }
inline std::string field_text(bool value) { return value ? "true" : "false"; }
template<std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string field_text(T value)
{
    return std::to_string(value);
}

template<typename T>
Field field(std::string_view name, T const& value)
{
    return Field{ std::string(name), field_text(value) };
}

// Which events pass: a default level plus per-target levels. Directives are comma-separated,
// each either a level ("info") or "target=level" ("vevuvud::run=debug"); a target also covers
// the module paths beneath it ("vevuvud" covers "vevuvud::run", not "vevuvud_dicom::scp"), and
// the longest matching target wins. Levels: off, error, warn, info, debug, trace.
class LogFilter {
public:
    // The name of the environment variable the filter is read from.
    static constexpr char const* ENV_VAR = "VEVUVUD_LOG";

    LogFilter() = default; // "info"

    // std::nullopt when any directive is malformed.
    static std::optional<LogFilter> parse(std::string_view directives);

    // From VEVUVUD_LOG; "info" when it is absent, empty or malformed.
    static LogFilter from_env();

    bool enabled(Level level, std::string_view target) const;

private:
    std::optional<Level> m_default = Level::Info; // nullopt: off
    std::vector<std::pair<std::string, std::optional<Level>>> m_targets;
};

// Formats one line, without colour codes and without a line break:
// "2025-03-01T14:05:09.123456Z  INFO vevuvud::run: Queue ready data_dir=/d db=/d/queue.db".
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
    std::string_view message, std::initializer_list<Field> fields);

// True when an event at this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);

// Logs one event through the installed logger. Before a logger is installed (and after its
// guard is gone) events are dropped. Callable from any thread.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Debug, target, message, fields);
}

} // namespace vevuvud::log
