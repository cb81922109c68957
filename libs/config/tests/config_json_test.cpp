/*
 * Checks parse_config on JSON text: a document maps onto ProxyConfig with defaults for absent
 * keys, unknown keys are dropped, written text reads back equal, and each kind of fault is refused
 * with a message naming its line and column. Positions follow the reader's offsets: a scalar
 * points at its last byte, a key at its closing quote, a container at its opening bracket, and a
 * fault about a missing field at the record's closing bracket. The parse_failure helper turns a
 * refusal into its message and also requires the Json error kind.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "print_config.h"
#include "vevuvud/config/config.h"

namespace vevuvud::config {
namespace {

// Returns "(parsed)" when the text is accepted, so a case that should fail shows up as a failed
// message check instead of a call to error() on a held value.
std::string parse_failure(std::string_view text)
{
    auto config = parse_config(text);
    if (config)
        return "(parsed)";
    // Every refusal here must come back as a Json error, including type and range faults found
    // while mapping the tree onto records, not only syntax faults.
    EXPECT_EQ(config.error().kind(), ConfigErrorKind::Json) << text;
    return config.error().message();
}

TEST(ParseConfig, EmptyObjectIsTheDefaultTree)
{
    // An empty object leaves every field at its default, and those defaults must themselves pass
    // validation.
    auto config = parse_config("{}");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, ProxyConfig{});
    EXPECT_TRUE(validate_config(*config));
}

TEST(ParseConfig, FullDocumentSetsEveryFieldAndRouteDefaultsFillTheRest)
{
    // Mixes explicit values with omissions: the second route gives only name and dest, and the
    // queue limits sit at the ends of their types.
    constexpr std::string_view text = R"({
  "version": 1,
  "scp": {
    "bind_addr": "10.0.0.5",
    "port": 104,
    "ae_title": "EDGE",
    "calling_ae_allowlist": ["MODALITY1", "CT_2"],
    "ip_allowlist": ["10.0.0.7", "::1"]
  },
  "routes": [
    {
      "name": "archive",
      "enabled": false,
      "dest": { "host": "pacs.example", "port": 11112, "ae_title": "PACS" },
      "calling_ae_mode": "preserve",
      "calling_ae": "EDGE_OUT",
      "called_ae_mode": "preserve"
    },
    { "name": "backup", "dest": { "host": "10.1.1.1", "port": 4242, "ae_title": "BACKUP" } }
  ],
  "queue": {
    "retry_window_secs": 3600,
    "backoff_initial_secs": 5,
    "backoff_max_secs": 60,
    "delete_after_forward": false,
    "data_dir": "/srv/vevuvud",
    "poll_interval_secs": 2,
    "max_attempts": 4294967295,
    "retention_secs": 18446744073709551615,
    "maintenance_interval_secs": 0
  },
  "control": { "bind": "0.0.0.0", "port": 65535 }
})";

    ProxyConfig expected;
    expected.scp.bind_addr = "10.0.0.5";
    expected.scp.port = 104;
    expected.scp.ae_title = "EDGE";
    expected.scp.calling_ae_allowlist = {"MODALITY1", "CT_2"};
    expected.scp.ip_allowlist = {"10.0.0.7", "::1"};
    Route archive;
    archive.name = "archive";
    archive.enabled = false;
    archive.dest = Dest{"pacs.example", 11112, "PACS"};
    archive.calling_ae_mode = AeMode::Preserve;
    archive.calling_ae = "EDGE_OUT";
    archive.called_ae_mode = AeMode::Preserve;
    Route backup; // only the required keys: everything else keeps the route defaults
    backup.name = "backup";
    backup.dest = Dest{"10.1.1.1", 4242, "BACKUP"};
    expected.routes = {archive, backup};
    expected.queue.retry_window_secs = 3600;
    expected.queue.backoff_initial_secs = 5;
    expected.queue.backoff_max_secs = 60;
    expected.queue.delete_after_forward = false;
    expected.queue.data_dir = "/srv/vevuvud";
    expected.queue.poll_interval_secs = 2;
    // 4294967295 is the largest u32 and 18446744073709551615 the largest u64; the reader delivers
    // both as Unsigned values, so they must be accepted exactly, not rounded through a float.
    expected.queue.max_attempts = 4294967295u;
    expected.queue.retention_secs = 18446744073709551615u;
    expected.queue.maintenance_interval_secs = 0;
    expected.control.bind = "0.0.0.0";
    expected.control.port = 65535;

    auto config = parse_config(text);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, expected);

    // What is written out reads back to the same value.
    auto again = parse_config(to_json_text(*config));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, expected);
}

TEST(ParseConfig, DataDirIsAStringOrNull)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> data_dir;
    };
    // Null gives no directory, while an empty string and a string with blanks around it are kept
    // exactly as written, neither trimmed nor turned into null.
    Case const cases[] = {
        {R"({"queue": {"data_dir": null}})", std::nullopt},
        {R"({"queue": {"data_dir": ""}})", std::string()},
        {R"({"queue": {"data_dir": " D:\\queue "}})", std::string(" D:\\queue ")},
    };
    for (auto const& c : cases) {
        auto config = parse_config(c.text);
        ASSERT_TRUE(config) << c.text << ": " << config.error().message();
        EXPECT_EQ(config->queue.data_dir, c.data_dir) << c.text;
    }
}

TEST(ParseConfig, UnknownKeysAnywhereAreDropped)
{
    // Unknown keys are skipped whatever their value, even values that would be wrong for a known
    // key of the same name (a string "port" under "future", a negative "ttl"), at the top, inside
    // records and inside route entries.
    constexpr std::string_view text = R"({
  "comment": "written by hand",
  "future": {"nested": [1, {"deep": null}], "port": "not checked here"},
  "scp": {"port": 2000, "tls": true},
  "routes": [{"name": "r", "priority": 3, "dest": {"host": "h", "port": 1, "ae_title": "A", "ttl": -1}}],
  "queue": {"compress": "zstd"},
  "control": {"token": 42}
})";
    ProxyConfig expected;
    expected.scp.port = 2000;
    Route route;
    route.name = "r";
    route.dest = Dest{"h", 1, "A"};
    expected.routes = {route};

    auto config = parse_config(text);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, expected);
}

TEST(ParseConfig, RefusesEachFaultNamingItsLineAndColumn)
{
    struct Case {
        std::string_view what;
        std::string_view text;
        std::string_view fault;    // expected in the message
        std::string_view position; // the message ends with " at " + this
    };
    Case const cases[] = {
        {"string for a port", "{\n  \"scp\": {\n    \"port\": \"abc\"\n  }\n}",
            "invalid type: string \"abc\", expected u16", "line 3 column 17"},
        {"port out of range", "{\n  \"scp\": {\n    \"port\": 70000\n  }\n}",
            "invalid value: integer `70000`, expected u16", "line 3 column 17"},
        {"negative duration", "{\"queue\": {\"retry_window_secs\": -5}}",
            "invalid value: integer `-5`, expected u64", "line 1 column 34"},
        {"negative count", "{\"queue\": {\"max_attempts\": -1}}", "invalid value: integer `-1`, expected u32",
            "line 1 column 29"},
        {"fraction for an integer", "{\"queue\": {\"max_attempts\": 1.5}}",
            "invalid type: floating point `1.5`, expected u32", "line 1 column 30"},
        {"integral float for an integer", "{\"version\": 1.0}", "invalid type: floating point `1.0`, expected u32",
            "line 1 column 15"},
        {"version beyond u32", "{\"version\": 4294967296}", "invalid value: integer `4294967296`, expected u32",
            "line 1 column 22"},
        {"duration beyond u64", "{\"queue\": {\"retention_secs\": 18446744073709551616}}",
            "invalid value: integer `18446744073709551616`, expected u64", "line 1 column 49"},
        {"number ending the text", "\n  5", "invalid type: integer `5`, expected struct ProxyConfig", "line 2 column 3"},
        {"null for a string", "{\"scp\": {\"ae_title\": null}}", "invalid type: null, expected a string",
            "line 1 column 25"},
        {"string for a boolean",
            "{\"routes\": [{\"name\": \"r\", \"enabled\": \"yes\", \"dest\": {\"host\": \"h\", \"port\": 1, \"ae_title\": "
            "\"A\"}}]}",
            "invalid type: string \"yes\", expected a boolean", "line 1 column 42"},
        {"number in an allowlist", "{\"scp\": {\"ip_allowlist\": [\"10.0.0.1\", 7]}}",
            "invalid type: integer `7`, expected a string", "line 1 column 39"},
        {"list for a record", "{\n\"scp\": []}", "invalid type: sequence, expected struct ScpConfig",
            "line 2 column 8"},
        {"list at the top", "[]", "invalid type: sequence, expected struct ProxyConfig", "line 1 column 1"},
        {"number for a data dir", "{\"queue\": {\"data_dir\": 0}}", "invalid type: integer `0`, expected a string or null",
            "line 1 column 24"},
        {"missing dest host", "{\"routes\": [{\"name\": \"r\", \"dest\": {\n  \"port\": 104, \"ae_title\": \"A\"\n}}]}",
            "missing field `host`", "line 3 column 1"},
        {"missing dest port", "{\"routes\": [{\"name\": \"r\", \"dest\": {\"host\": \"h\", \"ae_title\": \"A\"}}]}",
            "missing field `port`", "line 1 column 64"},
        {"missing dest title", "{\"routes\": [{\"name\": \"r\", \"dest\": {\"host\": \"h\", \"port\": 1}}]}",
            "missing field `ae_title`", "line 1 column 58"},
        {"missing route name", "{\"routes\": [\n  {\"dest\": {\"host\": \"h\", \"port\": 1, \"ae_title\": \"A\"}}\n]}",
            "missing field `name`", "line 2 column 53"},
        {"missing route dest", "{\"routes\": [{\"name\": \"r\"}]}", "missing field `dest`", "line 1 column 25"},
        {"duplicate key", "{\n  \"scp\": {\n    \"port\": 1,\n    \"port\": 2\n  }\n}", "duplicate field `port`",
            "line 4 column 10"},
        {"duplicate unknown key", "{\"x\": 1, \"x\": 1}", "duplicate field `x`", "line 1 column 12"},
        {"capitalised mode",
            "{\"routes\": [{\"name\": \"r\", \"dest\": {\"host\": \"h\", \"port\": 1, \"ae_title\": \"A\"},\n"
            "  \"called_ae_mode\": \"Fixed\"}]}",
            "unknown variant `Fixed`, expected `fixed` or `preserve`", "line 2 column 27"},
        {"number for a mode",
            "{\"routes\": [{\"name\": \"r\", \"calling_ae_mode\": 1, \"dest\": {\"host\": \"h\", \"port\": 1, "
            "\"ae_title\": \"A\"}}]}",
            "invalid type: integer `1`, expected `fixed` or `preserve`", "line 1 column 46"},
        // Columns count bytes: after the two-byte é the fault is at byte 39, character 38.
        {"column after non-ASCII text", "{\"scp\": {\"ae_title\": \"é\", \"port\": true}}",
            "invalid type: boolean `true`, expected u16", "line 1 column 39"},
        {"trailing text", "{}\nx", "trailing characters", "line 2 column 1"},
        {"trailing document", "{\"version\": 1}  {}", "trailing characters", "line 1 column 17"},
        {"missing comma", "{\n  \"version\": 1\n  \"scp\": {}\n}", "syntax error", "line 3 column 7"},
        {"unterminated object", "{\"version\": 1", "syntax error", "line 1 column 14"},
        {"unquoted key", "{version: 1}", "syntax error", "line 1 column 2"},
        {"empty text", "", "syntax error", "line 1 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark", "line 1 column 1"},
        {"invalid UTF-8 in a string", "{\"scp\": {\"ae_title\": \"\xC3\"}}", "ill-formed UTF-8", "line 1 column 24"},
    };
    for (auto const& c : cases) {
        std::string const message = parse_failure(c.text);
        // The prefix comes from parse_config and the position is checked as a suffix, so nothing
        // may follow the column.
        EXPECT_TRUE(message.starts_with("invalid config JSON: ")) << c.what << ": " << message;
        EXPECT_NE(message.find(c.fault), std::string::npos) << c.what << ": " << message;
        EXPECT_TRUE(message.ends_with(" at " + std::string(c.position))) << c.what << ": " << message;
        // The parser library's own prefix and position are replaced, not repeated.
        EXPECT_EQ(message.find("json.exception"), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find(" line "), message.rfind(" line ")) << c.what << ": " << message;
    }
}

TEST(ParseConfig, DeepNestingIsRefusedNotFollowed)
{
    // A hundred thousand nested arrays under an unknown key: the reader stops at its 128-level
    // limit before building a tree that deep, even though the key would be dropped anyway. The
    // column is not checked because it depends on where the limit is reached.
    std::string text = "{\"future\": ";
    text += std::string(100000, '[');
    text += std::string(100000, ']');
    text += "}";
    std::string const message = parse_failure(text);
    EXPECT_NE(message.find("recursion limit exceeded at line 1 column "), std::string::npos) << message;
}

TEST(AeModeText, IsLowerCaseAndExact)
{
    // Mode names match only exactly in lower case; other case, surrounding blanks or empty text
    // give no mode.
    EXPECT_EQ(to_string(AeMode::Fixed), "fixed");
    EXPECT_EQ(to_string(AeMode::Preserve), "preserve");
    EXPECT_EQ(ae_mode_from_string("fixed"), AeMode::Fixed);
    EXPECT_EQ(ae_mode_from_string("preserve"), AeMode::Preserve);
    for (std::string_view text : {"Fixed", "PRESERVE", " fixed", ""})
        EXPECT_EQ(ae_mode_from_string(text), std::nullopt) << text;
}

} // namespace
} // namespace vevuvud::config
