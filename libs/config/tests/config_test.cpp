/*
 * Exercises the configuration's file-level behaviour: validation rules, the error kind load_config
 * reports for each failure, the exact text save_config writes, how saving replaces a file and
 * creates directories, and how the default config path and the queue data directory are chosen.
 * File tests run inside a freshly created, randomly named temporary directory that the fixture
 * deletes afterwards. Tests that depend on the ProgramData variable set it through ScopedEnv, so
 * the surrounding environment comes back when each case ends.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "print_config.h"
#include "vevuvud/config/config.h"

namespace vevuvud::config {
namespace {

namespace fs = std::filesystem;

// The file save_config writes for the built-in defaults, byte for byte.
constexpr std::string_view DEFAULT_CONFIG_TEXT = R"({
  "version": 1,
  "scp": {
    "bind_addr": "0.0.0.0",
    "port": 11112,
    "ae_title": "DICOM_ROUTER",
    "calling_ae_allowlist": [],
    "ip_allowlist": []
  },
  "routes": [],
  "queue": {
    "retry_window_secs": 86400,
    "backoff_initial_secs": 30,
    "backoff_max_secs": 1800,
    "delete_after_forward": true,
    "data_dir": null,
    "poll_interval_secs": 10,
    "max_attempts": 0,
    "retention_secs": 604800,
    "maintenance_interval_secs": 300
  },
  "control": {
    "bind": "127.0.0.1",
    "port": 8760
  }
})";

// Builds a route with port 104 and title "PACS", so cases differ only in name, host and enabled
// flag.
Route route(std::string name, std::string host, bool enabled = true)
{
    Route r;
    r.name = std::move(name);
    r.enabled = enabled;
    r.dest = Dest{std::move(host), 104, "PACS"};
    return r;
}

// Copies the path's UTF-8 form byte for byte into a std::string, so expected message prefixes are
// built from the same bytes on every platform.
std::string path_text(fs::path const& path)
{
    std::u8string const text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Sets or removes an environment variable for the life of the object, then puts it back.
class ScopedEnv {
public:
    // Saves the old value before changing it, so the destructor restores it, or removes the
    // variable when it was unset. Only the name pointer is kept, so the name must outlive the
    // object; string literals are used here.
    ScopedEnv(char const* name, std::optional<std::string> value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        set(value);
    }
    ~ScopedEnv() { set(m_old); }
    // Copying is deleted so that exactly one object restores the variable.
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    void set(std::optional<std::string> const& value)
    {
#ifdef _WIN32
        // _putenv_s removes the variable when given an empty value, so std::nullopt unsets it here
        // as unsetenv does elsewhere; an empty value set here therefore also leaves the variable
        // unset.
        _putenv_s(m_name, value ? value->c_str() : "");
#else
        if (value)
            ::setenv(m_name, value->c_str(), 1);
        else
            ::unsetenv(m_name);
#endif
    }

    char const* m_name;
    std::optional<std::string> m_old;
};

class ConfigFileTest : public ::testing::Test {
protected:
    ConfigFileTest()
    {
        std::random_device random;
        // Tries up to 100 random names; create_directory returns false for a name that already
        // exists, so a collision moves on to a new name instead of sharing another run's
        // directory.
        for (int attempt = 0; attempt < 100 && m_dir.empty(); ++attempt) {
            fs::path candidate = fs::temp_directory_path() / ("vevuvud-config-test-" + std::to_string(random()));
            if (fs::create_directory(candidate))
                m_dir = candidate;
        }
    }

    ~ConfigFileTest() override
    {
        // The error_code form of remove_all keeps a cleanup failure from throwing out of the
        // destructor.
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }

    fs::path const& dir() const { return m_dir; }

    static void write_file(fs::path const& path, std::string_view text)
    {
        // Binary mode writes the text without newline translation, so byte-exact comparisons hold
        // on every platform; read_file opens the same way.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    static std::string read_file(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Direct entries only, in the iterator's order; the tests compare against a single name, where
    // order does not matter.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    fs::path m_dir;
};

TEST(ValidateConfig, ChecksVersionThenEachRouteHostInOrder)
{
    // Sets only version and routes; every other field keeps its default.
    auto config_with = [](std::uint32_t version, std::vector<Route> routes) {
        ProxyConfig config;
        config.version = version;
        config.routes = std::move(routes);
        return config;
    };
    struct Case {
        std::string_view what;
        ProxyConfig config;
        std::string_view message; // empty: valid
    };
    // Version is checked before any route; a host counts as empty when it holds only white space,
    // including the ideographic and no-break spaces; disabled routes are checked too; and only the
    // first bad route is named. A host with blanks around real text passes.
    Case const cases[] = {
        {"defaults", ProxyConfig{}, ""},
        {"host with blanks around it", config_with(1, {route("a", " pacs ")}), ""},
        {"version 2", config_with(2, {}), "invalid config: unsupported config version 2 (expected 1)"},
        {"version 0", config_with(0, {}), "invalid config: unsupported config version 0 (expected 1)"},
        {"version before hosts", config_with(7, {route("a", "")}),
            "invalid config: unsupported config version 7 (expected 1)"},
        {"empty host", config_with(1, {route("a", "")}), "invalid config: route 'a' has an empty destination host"},
        {"blank host on a disabled route", config_with(1, {route("off", " \t ", false)}),
            "invalid config: route 'off' has an empty destination host"},
        {"first offending route", config_with(1, {route("good", "h"), route("second", " "), route("third", "")}),
            "invalid config: route 'second' has an empty destination host"},
        {"ideographic space", config_with(1, {route("wide", "\u3000")}),
            "invalid config: route 'wide' has an empty destination host"},
        {"no-break space and line break", config_with(1, {route("nbsp", "\u00A0\n")}),
            "invalid config: route 'nbsp' has an empty destination host"},
    };
    for (auto const& c : cases) {
        auto result = validate_config(c.config);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().message();
            continue;
        }
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind(), ConfigErrorKind::Invalid) << c.what;
        EXPECT_EQ(result.error().message(), c.message) << c.what;
    }
}

TEST_F(ConfigFileTest, LoadReportsEachKindOfFailure)
{
    // One path per failure: an absent file, a file that is not UTF-8, a directory, broken JSON and
    // a well-formed document with an unsupported version.
    fs::path const missing = dir() / "absent.json";
    fs::path const not_utf8 = dir() / "latin1.json";
    write_file(not_utf8, "{\"scp\": {\"ae_title\": \"CAF\xC9\"}}");
    fs::path const a_directory = dir() / "folder.json";
    fs::create_directory(a_directory);
    fs::path const bad_json = dir() / "bad.json";
    write_file(bad_json, "{\"version\": 1,}");
    fs::path const bad_version = dir() / "v2.json";
    write_file(bad_version, "{\"version\": 2}");

    struct Case {
        fs::path path;
        ConfigErrorKind kind;
        std::string message_start;
        std::string message_end;
    };
    std::string const io = "failed to read config ";
    // The missing-file message must end with the system text for ENOENT, while the directory case
    // leaves the reason unchecked. In bad.json the closing brace after the trailing comma is
    // offset 14, reported as column 15, and the version 2 case shows that load_config also
    // validates.
    Case const cases[] = {
        {missing, ConfigErrorKind::Io, io + path_text(missing) + ": ",
            std::generic_category().message(ENOENT)},
        {not_utf8, ConfigErrorKind::Io, io + path_text(not_utf8) + ": ", "stream did not contain valid UTF-8"},
        {a_directory, ConfigErrorKind::Io, io + path_text(a_directory) + ": ", ""},
        {bad_json, ConfigErrorKind::Json, "invalid config JSON: ", " at line 1 column 15"},
        {bad_version, ConfigErrorKind::Invalid, "invalid config: unsupported config version 2", ""},
    };
    for (auto const& c : cases) {
        auto config = load_config(c.path);
        ASSERT_FALSE(config) << c.path;
        EXPECT_EQ(config.error().kind(), c.kind) << c.path;
        EXPECT_TRUE(config.error().message().starts_with(c.message_start)) << config.error().message();
        EXPECT_TRUE(config.error().message().ends_with(c.message_end)) << config.error().message();
    }
}

TEST_F(ConfigFileTest, DefaultConfigIsSavedAsTwoSpaceJsonInDeclaredOrder)
{
    fs::path const path = dir() / "vevuvud.json";
    // The default tree must give DEFAULT_CONFIG_TEXT both through save_config and through
    // to_json_text.
    ASSERT_TRUE(save_config(path, ProxyConfig{}));
    EXPECT_EQ(read_file(path), DEFAULT_CONFIG_TEXT);
    EXPECT_EQ(to_json_text(ProxyConfig{}), DEFAULT_CONFIG_TEXT);
}

TEST_F(ConfigFileTest, SavingALoadedFileNormalisesItsLayoutAndDropsUnknownKeys)
{
    fs::path const path = dir() / "vevuvud.json";
    // Hand-written input with keys out of order, uneven spacing, a tab, unknown keys at several
    // levels and most fields absent.
    write_file(path, R"(  {"control":{"port":9000,"bind":"127.0.0.1","x":1},   "version" :1,
"routes":[ {"dest":{"ae_title":"PACS","port":104,"host":"pacs"},"name":"main","called_ae_mode":"preserve","note":[]}],
"queue":{"data_dir":"/data/q", "unused": {"a": null}},
	"scp":{"calling_ae_allowlist":["CT"]}   }
)");
    // The expected text uses the declared key order, fills every default, drops unknown keys,
    // spreads a non-empty array over lines while empty ones stay [] and has no final newline.
    constexpr std::string_view expected = R"({
  "version": 1,
  "scp": {
    "bind_addr": "0.0.0.0",
    "port": 11112,
    "ae_title": "DICOM_ROUTER",
    "calling_ae_allowlist": [
      "CT"
    ],
    "ip_allowlist": []
  },
  "routes": [
    {
      "name": "main",
      "enabled": true,
      "dest": {
        "host": "pacs",
        "port": 104,
        "ae_title": "PACS"
      },
      "calling_ae_mode": "fixed",
      "calling_ae": "DICOM_ROUTER",
      "called_ae_mode": "preserve"
    }
  ],
  "queue": {
    "retry_window_secs": 86400,
    "backoff_initial_secs": 30,
    "backoff_max_secs": 1800,
    "delete_after_forward": true,
    "data_dir": "/data/q",
    "poll_interval_secs": 10,
    "max_attempts": 0,
    "retention_secs": 604800,
    "maintenance_interval_secs": 300
  },
  "control": {
    "bind": "127.0.0.1",
    "port": 9000
  }
})";

    auto loaded = load_config(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(save_config(path, *loaded));

    std::string const saved = read_file(path);
    EXPECT_EQ(saved, expected);
    EXPECT_FALSE(saved.ends_with('\n'));
    // Reading the saved text must give the same tree again, so normalising the layout loses
    // nothing that was read.
    auto reloaded = load_config(path);
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(*reloaded, *loaded);
    // The old file was replaced, not joined by leftovers.
    EXPECT_EQ(entries(), std::vector<std::string>{"vevuvud.json"});
}

TEST_F(ConfigFileTest, SaveCreatesMissingDirectories)
{
    // Three directory levels under the temporary directory do not exist yet; saving must create
    // them, and the file must read back equal.
    fs::path const path = dir() / "Zoruredi" / "Vevuvud" / "config" / "vevuvud.json";
    ProxyConfig config;
    config.routes = {route("r", "h")};
    auto saved = save_config(path, config);
    ASSERT_TRUE(saved) << saved.error().message();
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, config);
}

TEST_F(ConfigFileTest, SaveUnderARegularFileNamesTheDirectoryItCouldNotMake)
{
    // A regular file stands where a parent directory is needed, so the directory cannot be made;
    // the message must name that file's path and the file must keep its content.
    fs::path const blocker = dir() / "blocker";
    write_file(blocker, "not a directory");
    auto saved = save_config(blocker / "vevuvud.json", ProxyConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ConfigErrorKind::Io);
    EXPECT_TRUE(saved.error().message().starts_with("failed to read config " + path_text(blocker) + ": "))
        << saved.error().message();
    EXPECT_EQ(read_file(blocker), "not a directory");
}

TEST_F(ConfigFileTest, FailedReplaceNamesTheFileAndLeavesNoTemporaryFile)
{
    // A non-empty directory where the file should be: everything succeeds up to the rename.
    fs::path const path = dir() / "vevuvud.json";
    // The target path is a directory holding an entry, so it cannot be replaced; afterwards that
    // directory is the only entry, its contents remain, and no temporary file is left beside it.
    fs::create_directories(path / "inside");
    auto saved = save_config(path, ProxyConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ConfigErrorKind::Io);
    EXPECT_TRUE(saved.error().message().starts_with("failed to read config " + path_text(path) + ": "))
        << saved.error().message();
    EXPECT_EQ(entries(), std::vector<std::string>{"vevuvud.json"});
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST(DefaultConfigPath, UsesProgramDataWhenUsableElseThePlatformBase)
{
#ifdef _WIN32
    // The base used when ProgramData is unset or unusable.
    fs::path const fallback = "C:\\ProgramData";
#else
    fs::path const fallback = "/var/lib";
#endif
    fs::path const tail = fs::path("Zoruredi") / "Vevuvud" / "config" / "vevuvud.json";
    struct Case {
        std::optional<std::string> program_data;
        fs::path base;
    };
    // A set value becomes the base; an unset or empty variable falls back, and off Windows so does
    // a value that cannot be read as UTF-8. Every result ends in the same
    // Zoruredi/Vevuvud/config/vevuvud.json tail.
    Case const cases[] = {
        {"/srv/pd", "/srv/pd"},
        {std::nullopt, fallback},
        {"", fallback},
#ifndef _WIN32
        {"/srv/\xFF", fallback},
#endif
    };
    for (auto const& c : cases) {
        // Sets the variable for this iteration only; the destructor restores it before the next
        // case.
        ScopedEnv env("ProgramData", c.program_data);
        EXPECT_EQ(default_config_path(), c.base / tail) << c.program_data.value_or("(unset)");
    }
}

TEST(ResolveDataDir, PrefersTheConfiguredDirectoryThenTheConfigFilesOwn)
{
    // ProgramData is fixed so that the bare-file-name case has a known base.
    ScopedEnv env("ProgramData", "/srv/pd");
    struct Case {
        std::string_view what;
        std::optional<std::string> data_dir;
        fs::path config_path;
        fs::path expected;
    };
    // A configured data_dir is used as written, untrimmed, unless it is empty or only white space;
    // then the config file's parent is used, and when that parent is empty, as for a bare file
    // name, the ProgramData base plus Zoruredi/Vevuvud, without the config level.
    Case const cases[] = {
        {"set", "/data/queue", "/etc/vevuvud/vevuvud.json", "/data/queue"},
        {"kept untrimmed", " /data", "/etc/vevuvud/vevuvud.json", " /data"},
        {"blank", " \u3000", "/etc/vevuvud/vevuvud.json", "/etc/vevuvud"},
        {"empty", "", "conf/vevuvud.json", "conf"},
        {"unset", std::nullopt, "/etc/vevuvud/vevuvud.json", "/etc/vevuvud"},
        {"bare file name", std::nullopt, "vevuvud.json", fs::path("/srv/pd") / "Zoruredi" / "Vevuvud"},
    };
    for (auto const& c : cases) {
        ProxyConfig config;
        config.queue.data_dir = c.data_dir;
        EXPECT_EQ(resolve_data_dir(config, c.config_path), c.expected) << c.what;
    }
}

} // namespace
} // namespace vevuvud::config
