/*
 * Installs the process-wide logger. install_logger opens the file writer, builds one spdlog logger
 * whose sinks are the console, a file sink and, when given, a ring sink, and publishes it with the
 * filter as a Dispatch behind an atomic shared pointer. Callers fetch that Dispatch with
 * current_dispatch and call write, whose mutex sends each event through every sink before the next
 * one starts. Each sink formats with LineFormatter. The returned LogGuard owns the file writer;
 * its destructor clears the published dispatch and then stops the writer.
 */
#include "vevuvud/core/logger.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "file_writer.h"
#include "log_dispatch.h"

namespace vevuvud::log {

namespace {

// set_dispatch stores with release and current_dispatch loads with acquire, so a thread that sees
// a Dispatch also sees its filter and logger fully built. A caller holding the loaded shared_ptr
// keeps that Dispatch alive even after it is replaced or cleared.
std::atomic<std::shared_ptr<Dispatch const>> g_dispatch;

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Error:
        return spdlog::level::err;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Info:
        return spdlog::level::info;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Trace:
        return spdlog::level::trace;
    }
    // Reached only for a value outside the five enumerators, which is then logged as info.
    return spdlog::level::info;
}

// spdlog critical folds into Error, and every other unlisted level, info included, reads as Info,
// so the formatter always has a level text to print.
Level from_spdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
        return Level::Error;
    case spdlog::level::warn:
        return Level::Warn;
    case spdlog::level::debug:
        return Level::Debug;
    case spdlog::level::trace:
        return Level::Trace;
    default:
        return Level::Info;
    }
}

// "TIMESTAMP LEVEL payload" with the level marked as the colour range for the console sink.
class LineFormatter final : public spdlog::formatter {
public:
    // Example: Info with payload "vevuvud::run: Queue ready" gives "2025-03-01T14:05:09.123456Z
    // INFO vevuvud::run: Queue ready\n". The colour range covers only the five-character level "
    // INFO", which is why the console can colour it while the other sinks ignore the range.
    void format(spdlog::details::log_msg const& msg, spdlog::memory_buf_t& dest) override
    {
        std::string stamp = format_timestamp(msg.time);
        dest.append(stamp.data(), stamp.data() + stamp.size());
        dest.push_back(' ');
        msg.color_range_start = dest.size();
        std::string_view level = level_text(from_spdlog(msg.level));
        dest.append(level.data(), level.data() + level.size());
        msg.color_range_end = dest.size();
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    // The formatter has no state, so a fresh instance is an exact copy.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// base_sink's null_mutex takes no lock; events are kept apart by Dispatch::order, which write
// holds for the whole fan-out. The formatted line keeps its newline, and the ring strips it on
// push.
class RingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit RingSink(core::LogRingHandle ring)
        : m_ring(std::move(ring))
    {
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        spdlog::memory_buf_t buf;
        m_formatter.format(msg, buf);
        m_ring->push(std::string_view(buf.data(), buf.size()));
    }
    void flush_() override { }

private:
    core::LogRingHandle m_ring;
    LineFormatter m_formatter;
};

} // namespace

namespace {

// Uses the same null_mutex arrangement as RingSink, relying on Dispatch::order.
class FileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit FileSink(std::shared_ptr<FileWriter> writer)
        : m_writer(std::move(writer))
    {
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        spdlog::memory_buf_t buf;
        m_formatter.format(msg, buf);
        // The file is picked by the event's own UTC date, not by when the writer gets to it, so a
        // line stamped before midnight goes to that day's file.
        m_writer->push(utc_date(msg.time), std::string(buf.data(), buf.size()));
    }
    void flush_() override { }

private:
    std::shared_ptr<FileWriter> m_writer;
    LineFormatter m_formatter;
};

} // namespace

void Dispatch::write(Level level, std::string payload) const
{
    std::lock_guard lock(order);
    logger->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
}

std::shared_ptr<Dispatch const> current_dispatch()
{
    return g_dispatch.load(std::memory_order_acquire);
}

void set_dispatch(std::shared_ptr<Dispatch const> dispatch)
{
    g_dispatch.store(std::move(dispatch), std::memory_order_release);
}

bool no_color_requested()
{
    char const* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

LogGuard::LogGuard(std::shared_ptr<FileWriter> writer)
    : m_writer(std::move(writer))
{
}

LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;

LogGuard::~LogGuard()
{
    // A moved-from guard has no writer and must not clear the dispatch that the guard it moved
    // into still owns.
    if (!m_writer)
        return;
    // Clearing first makes current_dispatch return null before the writer stops.
    set_dispatch(nullptr);
    m_writer->stop();
}

std::expected<LogGuard, std::string> install_logger(LoggerOptions options)
{
    // Opening the file comes before any sink is built, so an unusable log directory returns its
    // error and leaves the current dispatch untouched.
    auto writer = std::make_shared<FileWriter>(options.log_dir, options.file_queue_capacity);
    if (auto opened = writer->open_initial(); !opened)
        return std::unexpected(opened.error());

    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        options.console_colours ? spdlog::color_mode::always : spdlog::color_mode::never);
    console->set_formatter(std::make_unique<LineFormatter>());

    // spdlog runs the sinks in this order for every event: console, file, then ring.
    std::vector<spdlog::sink_ptr> sinks{ console, std::make_shared<FileSink>(writer) };
    if (options.ring)
        sinks.push_back(std::make_shared<RingSink>(options.ring));

    auto logger = std::make_shared<spdlog::logger>("vevuvud", sinks.begin(), sinks.end());
    // The target filter decides before anything is formatted; spdlog passes whatever reaches it.
    logger->set_level(spdlog::level::trace);
    // Flushes after every event, since trace is the lowest level.
    logger->flush_on(spdlog::level::trace);

    auto dispatch = std::make_shared<Dispatch>();
    dispatch->filter = std::move(options.filter);
    dispatch->logger = std::move(logger);
    set_dispatch(std::move(dispatch));
    return LogGuard(std::move(writer));
}

} // namespace vevuvud::log
