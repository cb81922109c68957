/*
 * Tests line formatting, parsing of filter directives, the ring's capacity and line cleaning, the
 * file writer's one file per UTC date, and the installed logger from end to end. Tests that need
 * files each get their own TempDir.
 */
#include "vevuvud/core/log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_writer.h"
#include "vevuvud/core/log_ring.h"
#include "vevuvud/core/logger.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using vevuvud::log::Level;
using vevuvud::log::LogFilter;

namespace {

class TempDir {
public:
    TempDir()
    {
        // The pid plus a counter gives each TempDir in a run its own path; remove_all first clears
        // anything a previous run left there.
        path = fs::temp_directory_path() / ("vevuvud-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;

private:
    static inline int counter = 0;
};

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

TEST(LogLine, FormatHasUtcMicrosecondsRightAlignedLevelTargetAndFields)
{
    // 2025-03-01T14:05:09.123456Z
    auto time = sys_days{ year{ 2025 } / 3 / 1 } + 14h + 5min + 9s + 123456us;
    // The level is right-aligned to five characters, hence two spaces before INFO; each field
    // prints as key=value after the message.
    EXPECT_EQ(vevuvud::log::format_line(time, Level::Info, "vevuvud::run", "Queue ready",
                  { vevuvud::log::field("data_dir", fs::path("/d")), vevuvud::log::field("db", fs::path("/d/queue.db")) }),
        "2025-03-01T14:05:09.123456Z  INFO vevuvud::run: Queue ready data_dir=/d db=/d/queue.db");
    // Microseconds are zero-padded to six digits (7 us becomes .000007), and a bool field prints
    // as false.
    EXPECT_EQ(vevuvud::log::format_line(sys_days{ year{ 1999 } / 12 / 31 } + 23h + 59min + 59s + 7us, Level::Error,
                  "vevuvud::boot", "x", { vevuvud::log::field("count", 3), vevuvud::log::field("ok", false) }),
        "1999-12-31T23:59:59.000007Z ERROR vevuvud::boot: x count=3 ok=false");

    struct Case {
        Level level;
        std::string_view text;
    };
    constexpr Case cases[] = { { Level::Error, "ERROR" }, { Level::Warn, " WARN" }, { Level::Info, " INFO" },
        { Level::Debug, "DEBUG" }, { Level::Trace, "TRACE" } };
    for (auto const& c : cases)
        EXPECT_EQ(vevuvud::log::level_text(c.level), c.text);
}

TEST(LogFilter, DirectivesSelectLevelPerTargetAndMalformedOnesAreRefused)
{
    struct Case {
        std::string_view directives;
        Level level;
        std::string_view target;
        bool enabled;
    };
    // The cases cover these rules: a target directive matches itself and paths beneath it at a
    // "::" boundary, so "vevuvud" covers "vevuvud::run" but not "vevuvud_dicom::scp"; the longest
    // matching target wins; "off" disables even errors; surrounding spaces and letter case are
    // ignored.
    constexpr Case cases[] = {
        { "info", Level::Info, "vevuvud::run", true },
        { "info", Level::Debug, "vevuvud::run", false },
        { "debug", Level::Debug, "vevuvud_dicom::scp", true },
        { "info,vevuvud::run=debug", Level::Debug, "vevuvud::run", true },
        { "info,vevuvud::run=debug", Level::Debug, "vevuvud::boot", false },
        { "info,vevuvud=debug", Level::Debug, "vevuvud::run", true },          // covers paths beneath it
        { "info,vevuvud=debug", Level::Debug, "vevuvud_dicom::scp", false },   // but not a sibling crate
        { "vevuvud=trace,vevuvud::run=warn", Level::Info, "vevuvud::run", false }, // longest wins
        { "vevuvud=trace,vevuvud::run=warn", Level::Trace, "vevuvud::boot", true },
        { "warn", Level::Info, "x", false },
        { "off", Level::Error, "x", false },
        { "error,vevuvud::run=off", Level::Error, "vevuvud::run", false },
        { " DEBUG ", Level::Debug, "x", true },
    };
    for (auto const& c : cases) {
        auto filter = LogFilter::parse(c.directives);
        ASSERT_TRUE(filter.has_value()) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
    }
    // Refused: an empty string, an unknown level, a missing level or target, a space inside a
    // target, and an empty directive.
    for (std::string_view bad : { "", "loud", "vevuvud::run=", "=debug", "a b=info", "info,,x=nope" })
        EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;

    // With no directives, every target logs at info and above.
    LogFilter fallback;
    EXPECT_TRUE(fallback.enabled(Level::Info, "anything"));
    EXPECT_FALSE(fallback.enabled(Level::Debug, "anything"));
}

TEST(LogRing, KeepsTheNewest500OldestFirstAndCleansEachLine)
{
    vevuvud::core::LogRing ring;
    for (int i = 0; i < 501; ++i)
        ring.push("line " + std::to_string(i) + "\n");
    auto lines = ring.snapshot();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 500");

    vevuvud::core::LogRing small(3);
    // All trailing breaks go, including the mixed "\r\n\n".
    small.push("ends in breaks\r\n\n");
    small.push(" \n");               // nothing left: not stored
    small.push("bad \xff byte\n");   // invalid UTF-8 becomes U+FFFD
    EXPECT_EQ(small.snapshot(), (std::vector<std::string>{ "ends in breaks", "bad \xEF\xBF\xBD byte" }));
}

TEST(FileWriter, EachLineGoesToTheFileOfItsUtcDate)
{
    TempDir dir;
    auto logs = dir.path / "logs";
    {
        vevuvud::log::FileWriter writer(logs, 16);
        ASSERT_TRUE(writer.open_initial().has_value());
        writer.push("2031-01-01", "before midnight\n");
        writer.push("2031-01-02", "after midnight\n");
        writer.stop();
    }
    EXPECT_EQ(read_text(logs / "vevuvud.log.2031-01-01"), "before midnight\n");
    EXPECT_EQ(read_text(logs / "vevuvud.log.2031-01-02"), "after midnight\n");
}

TEST(FileWriter, NextDayFileThatCannotBeCreatedKeepsWritingToThePreviousOne)
{
    TempDir dir;
    auto logs = dir.path / "logs";
    // A directory with the next day's file name makes that file impossible to open.
    fs::create_directories(logs / "vevuvud.log.2031-01-02"); // a directory where the file should go
    {
        vevuvud::log::FileWriter writer(logs, 16);
        ASSERT_TRUE(writer.open_initial().has_value());
        writer.push("2031-01-01", "one\n");
        writer.push("2031-01-02", "two\n");
        writer.stop();
    }
    // The writer kept writing to the previous day's file instead of losing "two".
    EXPECT_EQ(read_text(logs / "vevuvud.log.2031-01-01"), "one\ntwo\n");
}

TEST(FileWriter, OpeningFailsWhenTheLogDirectoryIsUnusable)
{
    TempDir dir;
    // A regular file at the log directory path makes that directory unusable; the error must name
    // the path.
    std::ofstream(dir.path / "logs") << "a file where the directory should be";
    vevuvud::log::FileWriter writer(dir.path / "logs", 16);
    auto opened = writer.open_initial();
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("logs"), std::string::npos) << opened.error();
}

// console_colours is true, but only the console sink acts on the colour range, so file and ring
// text carries no escape codes.
TEST(Logger, EventPassingTheFilterReachesFileAndRingWithoutColour)
{
    TempDir dir;
    auto ring = std::make_shared<vevuvud::core::LogRing>();
    {
        auto guard = vevuvud::log::install_logger({ .log_dir = dir.path / "logs",
            .filter = *LogFilter::parse("info,vevuvud::run=debug"),
            .console_colours = true,
            .ring = ring });
        ASSERT_TRUE(guard.has_value()) << guard.error();
        vevuvud::log::debug("vevuvud::run", "shown", { vevuvud::log::field("n", 1) });
        vevuvud::log::debug("vevuvud::boot", "filtered out");
        vevuvud::log::warn("vevuvud::boot", "also shown");
    }
    // The guard has cleared the dispatch by now, so this event reaches no sink.
    vevuvud::log::info("vevuvud::run", "after the guard is gone: dropped");

    auto lines = ring->snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("DEBUG vevuvud::run: shown n=1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" WARN vevuvud::boot: also shown")) << lines[1];

    auto file = dir.path / "logs" / ("vevuvud.log." + vevuvud::log::utc_date(system_clock::now()));
    std::string text = read_text(file);
    // The file holds exactly the ring's lines, each with its newline, so the two sinks format
    // alike and the ring only strips the break.
    EXPECT_EQ(text, lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}
