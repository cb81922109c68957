/*
 * Tests command-line parsing and error-report formatting in the service entry code. The parsing
 * test is a table: each row gives the arguments and the expected service flag, console flag and
 * configuration path. The joined arguments are streamed into every expectation so that a failure
 * names its row.
 */
#include "entry.h"

#include <gtest/gtest.h>

#include "error.h"

using vevuvud::service::parse_command_line;

TEST(CommandLine, ModeFlagsAndTheFirstPositionalArgument)
{
    struct Case {
        std::vector<std::string> args;
        bool service;
        bool console;
        std::optional<std::string> path;
    };
    // The rows pin down the rules: the mode flags match exactly and in any order, only the first
    // argument not taken as a -- option becomes the path, a lone - or -v counts as a path, and --
    // on its own is skipped.
    Case const cases[] = {
        { {}, false, false, std::nullopt },
        { { "--console", "/cfg/proxy.json" }, false, true, "/cfg/proxy.json" },
        { { "--console", "--verbose", "/cfg/proxy.json" }, false, true, "/cfg/proxy.json" }, // unknown option ignored
        { { "/cfg/proxy.json" }, false, false, "/cfg/proxy.json" },
        { { "--service", "--console" }, true, true, std::nullopt },
        { { "--console", "--service" }, true, true, std::nullopt },
        { { "-" }, false, false, "-" },                // shorter than two characters: a path
        { { "-v", "--console" }, false, true, "-v" },  // does not begin with "--": a path
        { { "a.json", "b.json" }, false, false, "a.json" }, // later positionals ignored
        { { "--", "x.json" }, false, false, "x.json" },
        { { "--Console" }, false, false, std::nullopt }, // exact, case-sensitive
    };
    for (auto const& c : cases) {
        auto line = parse_command_line(c.args);
        std::string shown;
        for (auto const& a : c.args)
            shown += a + " ";
        EXPECT_EQ(line.service, c.service) << shown;
        EXPECT_EQ(line.console, c.console) << shown;
        EXPECT_EQ(line.config_path.has_value(), c.path.has_value()) << shown;
        if (line.config_path && c.path) {
            EXPECT_EQ(line.config_path->string(), *c.path) << shown;
        }
    }
}

TEST(ErrorReport, CausesFollowABlankLineOnIndentedLines)
{
    EXPECT_EQ(vevuvud::service::format_error_report({ "boom", {} }), "Error: boom\n");
    vevuvud::service::Error error{ "sqlite error: file is not a database", {} };
    // with_context puts the new message on top and turns the old one into the first cause, which
    // the report prints after a blank line under Caused by, indented by four spaces.
    auto wrapped = std::move(error).with_context("failed to open queue database /d/queue.db");
    EXPECT_EQ(vevuvud::service::format_error_report(wrapped),
        "Error: failed to open queue database /d/queue.db\n\nCaused by:\n    sqlite error: file is not a database\n");
}
