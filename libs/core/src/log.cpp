/*
 * Covers level names, filter parsing and matching, and line formatting. LogFilter::parse splits
 * the directives on commas into a default level and target=level pairs, then orders them longest
 * target first. enabled takes the first target that covers the event's target and falls back to
 * the default. event checks the current dispatch's filter before building any text, so a
 * filtered-out event costs no formatting. format_line puts the UTC timestamp and the level text in
 * front of the same payload.
 */
#include "vevuvud/core/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "log_dispatch.h"

namespace vevuvud::log {

std::string_view level_text(Level level)
{
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return " WARN";
    case Level::Info:
        return " INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?????";
}

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Parses one level word into out (nullopt for "off"). False when the word is no level.
bool parse_level(std::string_view word, std::optional<Level>& out)
{
    // Matching is case-insensitive: "INFO" and "Info" both parse.
    std::string text = lower(word);
    // "off" is stored as nullopt, which enabled treats as letting nothing through.
    if (text == "off")
        out = std::nullopt;
    else if (text == "error")
        out = Level::Error;
    else if (text == "warn")
        out = Level::Warn;
    else if (text == "info")
        out = Level::Info;
    else if (text == "debug")
        out = Level::Debug;
    else if (text == "trace")
        out = Level::Trace;
    else
        return false;
    return true;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool valid_target(std::string_view target)
{
    if (target.empty())
        return false;
    // Only letters, digits, '_' and ':' are allowed, so a target containing '-', '.' or a space
    // makes the whole parse fail.
    return std::ranges::all_of(target, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

bool target_covers(std::string_view directive, std::string_view target)
{
    if (!target.starts_with(directive))
        return false;
    // The prefix must end at a "::" boundary. A directive "vevuvud::run" covers "vevuvud::run::x",
    // but not "vevuvud::runner", whose remainder "ner" lacks "::".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

} // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives)
{
    LogFilter filter;
    bool any = false;
    size_t pos = 0;
    // The "<=" test visits the empty part after a trailing comma, and setting pos past the end
    // stops the loop. For "info," the parts are "info" (pos becomes 5) and "" (pos becomes 6,
    // end).
    while (pos <= directives.size()) {
        size_t comma = directives.find(',', pos);
        std::string_view part = trim(directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
        // Parts left empty by ",," or by blanks are skipped, but an input with nothing else fails
        // below.
        if (part.empty())
            continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare level replaces the default, so the later one wins: "warn,debug" leaves Debug.
            if (!parse_level(part, filter.m_default))
                return std::nullopt;
        } else {
            std::string_view target = trim(part.substr(0, eq));
            std::optional<Level> level;
            // Both sides are trimmed, so " a = info " is accepted. One bad level or target rejects
            // the whole string.
            if (!parse_level(trim(part.substr(eq + 1)), level) || !valid_target(target))
                return std::nullopt;
            // Duplicate targets are all kept. Because the sort is stable, the first directive for
            // a name stays ahead of later ones and decides.
            filter.m_targets.emplace_back(std::string(target), level);
        }
        any = true;
    }
    // An empty or blank-only string has no directive and is malformed, so from_env falls back to
    // "info".
    if (!any)
        return std::nullopt;
    // Longest target first, so the most specific directive decides.
    std::ranges::stable_sort(filter.m_targets, [](auto const& a, auto const& b) { return a.first.size() > b.first.size(); });
    return filter;
}

LogFilter LogFilter::from_env()
{
    char const* value = std::getenv(ENV_VAR);
    if (value == nullptr)
        return LogFilter{};
    // A malformed value is ignored without any message and gives the default filter.
    return parse(value).value_or(LogFilter{});
}

bool LogFilter::enabled(Level level, std::string_view target) const
{
    // With no covering target, the default decides.
    std::optional<Level> threshold = m_default;
    for (auto const& [name, target_level] : m_targets) {
        if (target_covers(name, target)) {
            threshold = target_level;
            break;
        }
    }
    // Error is 1 and Trace is 5, so an event passes when its number is at most the threshold's.
    // Info (3) admits Error, Warn and Info and rejects Debug (4). A nullopt threshold rejects
    // everything.
    return threshold && static_cast<int>(level) <= static_cast<int>(*threshold);
}

std::string format_timestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto since_epoch = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    // duration_cast truncates toward zero, so before the epoch the remainder is negative. For -0.5
    // s, secs is 0 and micros is -500000, which becomes secs -1 and micros 500000.
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    if (micros < 0) {
        secs -= seconds(1);
        micros += 1'000'000;
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string format_payload(std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    std::string out;
    // Only a capacity hint: 2 for ": " plus a guess of 24 per field. Longer text just grows the
    // string.
    out.reserve(target.size() + message.size() + 2 + fields.size() * 24);
    out.append(target);
    out.append(": ");
    out.append(message);
    // Values are appended verbatim, so a value containing spaces or '=' is not quoted or escaped.
    for (auto const& f : fields) {
        out.push_back(' ');
        out.append(f.name);
        out.push_back('=');
        out.append(f.value);
    }
    return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
    std::string_view message, std::initializer_list<Field> fields)
{
    // The five-column level text gives " INFO" its leading blank, which makes the double space
    // seen before INFO.
    return fmt::format("{} {} {}", format_timestamp(time), level_text(level), format_payload(target, message, fields));
}

bool enabled(Level level, std::string_view target)
{
    auto dispatch = current_dispatch();
    // False whenever current_dispatch yields nothing, as before a logger is installed.
    return dispatch && dispatch->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    auto dispatch = current_dispatch();
    if (!dispatch || !dispatch->filter.enabled(level, target))
        return;
    // Only the payload is built here; the level is passed separately.
    dispatch->write(level, format_payload(target, message, fields));
}

} // namespace vevuvud::log
