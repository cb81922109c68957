/*
 * Tests the SQLite-backed queue store end to end. Each test gets a fresh temporary directory and
 * opens the store there on first use. A second, raw connection (SqlConnection) on the same file
 * arranges rows, above all their time columns through ago(), and reads columns the store does not
 * return. Tests run store operations and compare column text or snapshot() strings taken before
 * and after. The fixture opens its raw connection only after the store, and on teardown closes the
 * store, then that connection, and only then removes the directory.
 */
#include "vevuvud/queue/queue_store.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backoff.h"
#include "queue_store_locked.h"

namespace vevuvud::queue {

// Reaches the store's private lock to throw while holding it, as a bug inside an operation would.
struct QueueStoreTestPeer {
    // The lambda throws inside locked(), so the exception leaves this function and no expected
    // value is ever produced; the (void) only discards the declared result type. The poisoning
    // test relies on the throw escaping, through EXPECT_THROW.
    static void throw_while_locked(QueueStore& store)
    {
        (void)store.locked([](sqlite3*) -> std::expected<void, QueueError> { throw std::runtime_error("boom"); });
    }
};

namespace {

// Seconds in a day, as a double so that it mixes with past and with ago()'s double argument; for
// example 2 * day is 172800.
constexpr double day = 86400;
// One millisecond past a boundary. Two statements may read the same millisecond of the clock, and
// julianday arithmetic is off by some 1e-5 s, so a row set exactly N seconds back can look a hair
// younger than N. Rows meant to be "at least N" are set this much further back.
constexpr double past = 0.001;

// The test's own connection to the store's file: it arranges rows (the time columns above all) and
// reads columns the store does not return. Failures throw, which fails the test with the SQL.
class SqlConnection {
public:
    // Opens read-write and creates the file when absent, so tests can build a file before the
    // store ever opens it.
    explicit SqlConnection(std::filesystem::path const& path)
    {
        // u8string gives the path as UTF-8 bytes, which is what sqlite3_open_v2 takes; the cast is
        // needed because those bytes are char8_t.
        auto const utf8 = path.u8string();
        if (sqlite3_open_v2(reinterpret_cast<char const*>(utf8.c_str()), &m_db,
                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK) {
            // sqlite3_open_v2 can hand back a handle even when it fails, so its message is read
            // and the handle closed; a null handle means SQLite could not allocate one at all.
            std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("test connection: " + message);
        }
        // Waits up to 5 s on a lock held by the store's own connection to the same file instead of
        // failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, 5000);
    }
    // The object owns the handle, so a copy would close it twice.
    SqlConnection(SqlConnection const&) = delete;
    SqlConnection& operator=(SqlConnection const&) = delete;
    ~SqlConnection() { sqlite3_close(m_db); }

    // sqlite3_exec runs every ;-separated statement in the string, which the prebuilt schema tests
    // rely on. The error text must be freed with sqlite3_free, and "?" stands in when SQLite gave
    // none.
    void exec(std::string const& sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message != nullptr ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(sql + ": " + text);
        }
    }

    // The first column of the first row as text; "NULL" for NULL and "<no row>" for no row.
    std::string text(std::string const& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare is finalized before the throw; finalizing a null statement does
        // nothing.
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(m_db));
        }
        // This stays "<no row>" when the first step returns SQLITE_DONE, which is how the purge
        // and delete tests see that a row is gone.
        std::string result = "<no row>";
        // Only one step is taken, so any rows after the first are ignored.
        int const rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            auto const* value = sqlite3_column_text(stmt, 0);
            // A NULL column gives a null pointer, mapped to the word "NULL" so tests can compare,
            // for example, first_attempt_at against "NULL".
            result = value != nullptr ? reinterpret_cast<char const*>(value) : "NULL";
        }
        // Finalized before the error check so that a failed step does not leak the statement.
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(m_db));
        return result;
    }

    // std::stoll throws on "NULL" or "<no row>", which fails the test; for instance MAX(id) on an
    // empty table gives NULL and throws here.
    std::int64_t integer(std::string const& sql) { return std::stoll(text(sql)); }

private:
    sqlite3* m_db = nullptr;
};

// create_directory returns false when the random name already exists, so up to 100 names are
// tried; the error_code overload keeps a failed attempt from throwing.
std::filesystem::path make_temp_dir()
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The directory name ends in the random_device value, so each fixture gets a path of its
        // own and tests share no file.
        auto dir = std::filesystem::temp_directory_path() / ("vevuvud-queue-test-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(dir, error))
            return dir;
    }
    throw std::runtime_error("could not create a temporary directory");
}

// SQL for the time `secs` seconds ago, to the millisecond.
std::string ago(double secs)
{
    // Returns an SQL expression, not a literal, so SQLite computes the time when the statement
    // runs. For example ago(60) gives strftime('%Y-%m-%d %H:%M:%f', 'now', '-60.000000 seconds'),
    // where %f writes seconds with three decimals.
    return "strftime('%Y-%m-%d %H:%M:%f', 'now', '-" + std::to_string(secs) + " seconds')";
}

NewQueueItem new_item(std::string sop_instance_uid, std::string dest_ae = "PACS", std::uint16_t dest_port = 104)
{
    NewQueueItem item;
    item.sop_instance_uid = std::move(sop_instance_uid);
    item.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
    item.staging_path = "/data/staging/" + item.sop_instance_uid + ".dcm";
    item.origin_calling_ae = "MODALITY";
    item.origin_called_ae = "DICOM_ROUTER";
    item.route_name = "to-pacs";
    item.dest_host = "10.0.0.5";
    item.dest_port = dest_port;
    item.dest_ae = std::move(dest_ae);
    item.resolved_calling_ae = "ROUTER_OUT";
    item.resolved_called_ae = "PACS_IN";
    return item;
}

// Every other QueueConfig field keeps its default, so back-off and max_attempts cases change only
// these three values.
config::QueueConfig policy(std::uint64_t initial, std::uint64_t max, std::uint32_t max_attempts)
{
    config::QueueConfig config;
    config.backoff_initial_secs = initial;
    config.backoff_max_secs = max;
    config.max_attempts = max_attempts;
    return config;
}

// Collapses an expected of any value type to an optional error, so the poisoning test's lambdas
// can all share one return type.
template<typename T>
std::optional<QueueError> error_of(std::expected<T, QueueError> const& result)
{
    if (result)
        return std::nullopt;
    return result.error();
}

// Keeps the items' order, so comparing the vectors checks both which rows came back and in what
// order.
std::vector<std::int64_t> ids_of(std::vector<QueueItem> const& items)
{
    std::vector<std::int64_t> ids;
    for (auto const& item : items)
        ids.push_back(item.id);
    return ids;
}

class QueueStoreTest : public ::testing::Test {
protected:
    QueueStoreTest()
        : m_dir(make_temp_dir())
    {
    }

    ~QueueStoreTest() override
    {
        // The store and the raw connection are closed first so that no open handle keeps the files
        // in use while they are removed. Removal errors are ignored so that cleanup never fails a
        // test.
        m_store.reset();
        m_sql.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::filesystem::path db_path() const { return m_dir / "queue.sqlite3"; }

    // The store on db_path(), opened on first use.
    QueueStore& store()
    {
        // Opening on first use lets a test prebuild the file before the store sees it. A failed
        // open throws with the store's own message.
        if (!m_store) {
            auto opened = QueueStore::open(db_path());
            if (!opened)
                throw std::runtime_error("open failed: " + opened.error().message());
            m_store = std::move(opened.value());
        }
        return *m_store;
    }

    // The next store() call reopens the same file, which the reopening test uses. The raw
    // connection stays open.
    void close_store() { m_store.reset(); }

    // The test's connection, opened after the store so that the file has the store's schema.
    SqlConnection& sql()
    {
        // Called only for its side effect: the store must create the schema before the raw
        // connection reads or writes the file.
        store();
        if (!m_sql)
            m_sql = std::make_unique<SqlConnection>(db_path());
        return *m_sql;
    }

    // Enqueues a fresh row and returns its id.
    std::int64_t add(std::string const& sop_instance_uid, std::string const& dest_ae = "PACS")
    {
        // enqueue reports success with false for a refused duplicate; both that and an error throw
        // here. The store does not return the new id, so the largest id in the table is taken as
        // the new row's id.
        auto inserted = store().enqueue(new_item(sop_instance_uid, dest_ae));
        if (!inserted || !inserted.value())
            throw std::runtime_error("enqueue of " + sop_instance_uid + " did not insert");
        return sql().integer("SELECT MAX(id) FROM queue_items");
    }

    void set(std::int64_t id, std::string const& assignments)
    {
        // The assignments are spliced in as raw SQL, so a value can be an expression such as
        // ago(60) or NULL.
        sql().exec("UPDATE queue_items SET " + assignments + " WHERE id = " + std::to_string(id));
    }

    std::string column(std::int64_t id, std::string const& name)
    {
        // The name may be any SQL expression over the row, such as a concatenation of several
        // columns; a missing id yields "<no row>".
        return sql().text("SELECT " + name + " FROM queue_items WHERE id = " + std::to_string(id));
    }

    // Every row's state and time columns, to show that an operation changed nothing.
    std::string snapshot()
    {
        // In SQLite, || with a NULL operand gives NULL and group_concat skips NULLs, so ifnull
        // keeps rows that were never attempted in the snapshot. An empty table reads as "NULL".
        return sql().text("SELECT group_concat(id || ' ' || state || ' ' || attempts || ' ' || updated_at || ' ' || "
                          "ifnull(first_attempt_at, '-'), '; ') FROM (SELECT * FROM queue_items ORDER BY id)");
    }

private:
    std::filesystem::path m_dir;
    // Held by pointer so that opening can wait until first use and closing can come early; the
    // destructor sets the order in which both are released.
    std::unique_ptr<QueueStore> m_store;
    std::unique_ptr<SqlConnection> m_sql;
};

// --- Opening and migrating -------------------------------------------------------------------

TEST_F(QueueStoreTest, OpenCreatesTheSchemaInWalMode)
{
    // Opening an empty file must create the table, both indexes, the version marker, WAL mode and
    // incremental auto-vacuum.
    store();
    EXPECT_EQ(sql().integer("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'queue_items'"), 1);
    EXPECT_EQ(sql().integer("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND "
                            "name IN ('idx_queue_state', 'idx_queue_sop')"),
        2);
    // Version 1 marks the file as migrated; the prebuilt tests set it by hand to make the store
    // skip its schema step.
    EXPECT_EQ(sql().integer("PRAGMA user_version"), 1);
    EXPECT_EQ(sql().text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql().integer("PRAGMA auto_vacuum"), 2); // incremental
}

TEST_F(QueueStoreTest, ReopeningAMigratedFileKeepsItsRowsAndSchema)
{
    // The row is added before closing so the reopened store has data to read back.
    add("1.2.3");
    // Were the schema step run again it would fail on the existing table; the dropped index
    // shows that nothing else was recreated either.
    sql().exec("DROP INDEX idx_queue_sop");
    // store() at the next line opens the same file again.
    close_store();

    auto items = store().list_recent(10);
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().sop_instance_uid, "1.2.3");
    // The index is still missing after the reopen, so the schema step did not run again.
    EXPECT_EQ(sql().integer("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'idx_queue_sop'"), 0);
    EXPECT_EQ(sql().integer("PRAGMA user_version"), 1);
}

TEST_F(QueueStoreTest, ANewerSchemaVersionOpensWithoutSchemaChanges)
{
    {
        // The block closes this connection before the store opens the file.
        SqlConnection prebuilt(db_path());
        prebuilt.exec("PRAGMA user_version = 7");
    }
    store();
    // No schema objects at all: for a version above its own, the store creates nothing.
    EXPECT_EQ(sql().integer("SELECT COUNT(*) FROM sqlite_schema"), 0);
    EXPECT_EQ(sql().integer("PRAGMA user_version"), 7);
}

TEST_F(QueueStoreTest, AnUnversionedFileThatAlreadyHasTheTableFailsToOpen)
{
    {
        SqlConnection prebuilt(db_path());
        // A table with the store's name but version 0 makes the store try to create it, and that
        // fails.
        prebuilt.exec("CREATE TABLE queue_items (x)");
    }
    auto opened = QueueStore::open(db_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), QueueErrorKind::Database);
    EXPECT_EQ(opened.error().message(), "sqlite error: table queue_items already exists");
    // Still version 0, so the failed migration did not record a version.
    EXPECT_EQ(SqlConnection(db_path()).integer("PRAGMA user_version"), 0);
}

TEST_F(QueueStoreTest, OpenFailsWhereTheDirectoryIsARegularFile)
{
    // A regular file sits where the database's directory should be, so SQLite cannot create a file
    // under it.
    auto const not_a_dir = db_path().parent_path() / "not-a-dir";
    std::ofstream(not_a_dir) << "x";
    auto opened = QueueStore::open(not_a_dir / "queue.sqlite3");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), QueueErrorKind::Database);
    EXPECT_EQ(opened.error().message(), "sqlite error: unable to open database file");
}

TEST_F(QueueStoreTest, OpenRefusesADatabaseThatCannotUseWal)
{
    // An in-memory database answers the WAL request with "memory" instead of failing.
    auto opened = QueueStore::open("file::memory:");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), QueueErrorKind::Database);
    // Matched as a substring because the message carries more text than this phrase.
    EXPECT_NE(opened.error().message().find("could not enter WAL journal mode"), std::string::npos)
        << opened.error().message();
}

// --- Enqueueing and reading back ------------------------------------------------------------

TEST_F(QueueStoreTest, SecondEnqueueOfSameInstanceAndDestinationIsRefused)
{
    // The duplicate key is the instance plus the destination key, and the port is part of that
    // key, so only the second call with port 104 is refused.
    auto first = store().enqueue(new_item("1.2.3", "PACS", 104));
    auto again = store().enqueue(new_item("1.2.3", "PACS", 104));
    auto other_port = store().enqueue(new_item("1.2.3", "PACS", 11112));
    ASSERT_TRUE(first && again && other_port);
    EXPECT_TRUE(first.value());
    EXPECT_FALSE(again.value());
    EXPECT_TRUE(other_port.value());

    auto items = store().list_recent(10);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    // Newest first: the port 11112 row was inserted last and so comes first.
    EXPECT_EQ(items->at(0).dest_key, "PACS@10.0.0.5:11112");
    EXPECT_EQ(items->at(1).dest_key, "PACS@10.0.0.5:104");
}

TEST_F(QueueStoreTest, EveryColumnReadsBackIntoItsField)
{
    // Each field gets a distinct value so that two swapped columns would show up as a mismatch.
    NewQueueItem in;
    in.sop_instance_uid = "1.1";
    in.sop_class_uid = "2.2";
    in.staging_path = "/s/3.dcm";
    in.origin_calling_ae = "CALLING4";
    in.origin_called_ae = "CALLED5";
    in.route_name = "route6";
    in.dest_host = "host7";
    in.dest_port = 8;
    in.dest_ae = "AE9";
    in.resolved_calling_ae = "RCALLING10";
    in.resolved_called_ae = "RCALLED11";
    ASSERT_TRUE(store().enqueue(in));
    auto const id = sql().integer("SELECT id FROM queue_items");
    // Marking the row failed gives state, attempts and error non-default values, so those are
    // checked too.
    ASSERT_TRUE(store().mark_failed(id, "refused"));

    QueueItem expected;
    expected.id = id;
    expected.sop_instance_uid = "1.1";
    expected.sop_class_uid = "2.2";
    expected.staging_path = "/s/3.dcm";
    expected.origin_calling_ae = "CALLING4";
    expected.origin_called_ae = "CALLED5";
    expected.route_name = "route6";
    expected.dest_key = "AE9@host7:8";
    expected.dest_host = "host7";
    expected.dest_port = 8;
    expected.dest_ae = "AE9";
    expected.resolved_calling_ae = "RCALLING10";
    expected.resolved_called_ae = "RCALLED11";
    expected.state = QueueState::Failed;
    expected.attempts = 1;
    expected.error = "refused";

    auto items = store().list_recent(1);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front(), expected);
}

TEST_F(QueueStoreTest, ValuesWrittenByOutsideToolsReadBackWithinTheFieldTypes)
{
    auto const id = add("1.2.3");
    set(id, "state = 'PAUSED', dest_port = 65536 + 104, attempts = 4294967296 + 5");
    auto items = store().list_recent(1);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().state, QueueState::Received);
    EXPECT_EQ(items->front().dest_port, 104);
    EXPECT_EQ(items->front().attempts, 5u);
}

TEST(QueueStateText, EveryStateRoundTripsThroughItsColumnText)
{
    struct Case {
        QueueState state;
        std::string_view text;
    };
    constexpr Case cases[] = {
        { QueueState::Received, "RECEIVED" },
        { QueueState::Forwarding, "FORWARDING" },
        { QueueState::Forwarded, "FORWARDED" },
        { QueueState::SentUnconfirmed, "SENT_UNCONFIRMED" },
        { QueueState::Failed, "FAILED" },
        { QueueState::Expired, "EXPIRED" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(to_string(c.state), c.text);
        EXPECT_EQ(queue_state_from_string(c.text), c.state) << c.text;
    }
    // The lowercase text is rejected, so the column text must match exactly, case included.
    EXPECT_EQ(queue_state_from_string("received"), std::nullopt);
}

TEST_F(QueueStoreTest, ListRecentReturnsTheNewestRowsFirstUpToTheLimit)
{
    auto const a = add("1.1");
    auto const b = add("1.2");
    auto const c = add("1.3");
    struct Case {
        std::uint32_t limit;
        std::vector<std::int64_t> ids;
    };
    // A limit of 0 returns no rows, and a limit above the row count returns them all.
    Case const cases[] = {
        { 0, {} },
        { 2, { c, b } },
        { 10, { c, b, a } },
    };
    for (auto const& test : cases) {
        auto items = store().list_recent(test.limit);
        ASSERT_TRUE(items);
        EXPECT_EQ(ids_of(items.value()), test.ids) << "limit " << test.limit;
    }
}

// --- Claiming --------------------------------------------------------------------------------

TEST(BackoffDelay, DoublesPerAttemptUpToTheMaximumAndSaturates)
{
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t initial;
        std::uint64_t max;
        std::uint32_t attempts;
        std::uint64_t delay;
    };
    // The delay is initial times 2 to the power of attempts, capped at max. For example 30 * 2^6 =
    // 1920 exceeds 1800, so six attempts give 1800. Attempts of 0 give the initial value itself,
    // and an initial of 0 stays 0 for any attempt count.
    constexpr Case cases[] = {
        { 30, 1800, 0, 30 },
        { 30, 1800, 1, 60 },
        { 30, 1800, 2, 120 },
        { 30, 1800, 3, 240 },
        { 30, 1800, 4, 480 },
        { 30, 1800, 5, 960 },
        { 30, 1800, 6, 1800 },
        { 30, 1800, 7, 1800 },
        // The exponent stops at 16.
        { 1, top, 16, 65536 },
        { 1, top, 17, 65536 },
        { 1, top, std::numeric_limits<std::uint32_t>::max(), 65536 },
        // The product saturates instead of wrapping round to a short wait.
        { 1ull << 47, top, 16, 1ull << 63 },
        { 1ull << 48, top, 16, top },
        { 1ull << 62, 1800, 5, 1800 },
        { top, top, 1, top },
        { 0, 1800, 9, 0 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(backoff_delay_secs(c.initial, c.max, c.attempts), c.delay)
            << c.initial << " / " << c.max << " after " << c.attempts << " attempts";
    }
}

TEST_F(QueueStoreTest, ClaimTakesExactlyTheDueRows)
{
    config::QueueConfig const defaults; // window 86400, back-off 30..1800, no attempt limit
    std::optional<double> const never;  // first_attempt_at NULL
    struct Case {
        char const* name;
        char const* state;
        std::int64_t attempts;
        double since_update;
        std::optional<double> since_first_attempt;
        double since_created;
        config::QueueConfig config;
        bool due;
    };
    // The cases fit this rule. RECEIVED rows are always due, whatever their attempts and age.
    // FAILED rows are due when updated_at lies at least the back-off back, attempts stay under a
    // non-zero max_attempts, and the first attempt lies inside the window; when first_attempt_at
    // is NULL the window runs from created_at instead. For example one attempt needs 30 * 2 = 60
    // s, while twenty attempts are capped at 1800 s. Every other state is never claimed.
    Case const cases[] = {
        { "received, older than the window", "RECEIVED", 0, 2 * day, never, 2 * day, defaults, true },
        { "received after attempts", "RECEIVED", 9, 0, 2 * day, 2 * day, defaults, true },
        { "1 attempt, 59 s of 60", "FAILED", 1, 59, 59, 100, defaults, false },
        { "1 attempt, 60 s of 60", "FAILED", 1, 60 + past, 60, 100, defaults, true },
        { "20 attempts, 1799 s of 1800", "FAILED", 20, 1799, 1799, 1800, defaults, false },
        { "20 attempts, 1800 s of 1800", "FAILED", 20, 1800 + past, 1800, 1800, defaults, true },
        { "overflowing back-off waits for the maximum, 1799 s", "FAILED", 5, 1799, 1799, 1800,
            policy(1ull << 62, 1800, 0), false },
        { "overflowing back-off waits for the maximum, 1800 s", "FAILED", 5, 1800 + past, 1800, 1800,
            policy(1ull << 62, 1800, 0), true },
        { "at max_attempts", "FAILED", 3, 2000, 2000, 2000, policy(30, 1800, 3), false },
        { "under max_attempts", "FAILED", 2, 2000, 2000, 2000, policy(30, 1800, 3), true },
        { "max_attempts 0 is no limit", "FAILED", 50, 1800 + past, 1800, 1800, defaults, true },
        { "window open", "FAILED", 1, 1000, day - 1, day - 1, defaults, true },
        { "window closed", "FAILED", 1, 1000, day + past, day + past, defaults, false },
        { "window from insertion when never attempted", "FAILED", 1, 1000, never, day + past, defaults, false },
        { "forwarding", "FORWARDING", 0, 2 * day, 2 * day, 2 * day, defaults, false },
        { "forwarded", "FORWARDED", 0, 2 * day, 2 * day, 2 * day, defaults, false },
        { "sent unconfirmed", "SENT_UNCONFIRMED", 1, 2 * day, 2 * day, 2 * day, defaults, false },
        { "expired", "EXPIRED", 1, 2 * day, 2 * day, 2 * day, defaults, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table holding a single row.
        sql().exec("DELETE FROM queue_items");
        auto const id = add("1.2.3");
        set(id, std::string("state = '") + c.state + "', attempts = " + std::to_string(c.attempts)
                + ", updated_at = " + ago(c.since_update)
                + ", first_attempt_at = " + (c.since_first_attempt ? ago(*c.since_first_attempt) : "NULL")
                + ", created_at = " + ago(c.since_created));
        // A claimed row must come back as FORWARDING; a row that was not due keeps its state.
        auto claimed = store().claim_due(c.config);
        ASSERT_TRUE(claimed) << claimed.error().message();
        EXPECT_EQ(claimed->size(), c.due ? 1u : 0u);
        EXPECT_EQ(column(id, "state"), c.due ? "FORWARDING" : c.state);
    }
}

TEST_F(QueueStoreTest, ClaimMarksRowsForwardingAndReturnsThemOldestUpdateFirst)
{
    // Claiming on an empty table succeeds with no rows; {} is the default QueueConfig.
    auto empty = store().claim_due({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto const a = add("1.1");
    auto const b = add("1.2");
    auto const c = add("1.3");
    auto const retried = add("1.4");
    auto const waiting = add("1.5");
    set(a, "updated_at = " + ago(10));
    set(b, "updated_at = " + ago(30));
    set(c, "updated_at = " + ago(20) + ", first_attempt_at = '2000-01-01 00:00:00'");
    set(retried, "state = 'FAILED', attempts = 2, error = 'timeout', updated_at = " + ago(3600));
    set(waiting, "state = 'FAILED', attempts = 1, updated_at = " + ago(5));

    // Oldest updated_at first: retried (3600 s), b (30 s), c (20 s), a (10 s). waiting has one
    // attempt and only 5 s of the 60 s back-off, so it is left alone.
    auto claimed = store().claim_due({});
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(ids_of(claimed.value()), (std::vector{ retried, b, c, a }));
    for (auto const& item : claimed.value())
        EXPECT_EQ(item.state, QueueState::Forwarding) << item.id;
    // The claim keeps the retried row's attempt count and error text.
    EXPECT_EQ(claimed->front().attempts, 2u);
    EXPECT_EQ(claimed->front().error, "timeout");

    for (auto id : { a, b, c, retried }) {
        EXPECT_EQ(column(id, "state"), "FORWARDING") << id;
        // The claim stamps first_attempt_at on rows that had none; the next check shows that an
        // existing stamp on c is kept.
        EXPECT_NE(column(id, "first_attempt_at"), "NULL") << id;
    }
    EXPECT_EQ(column(c, "first_attempt_at"), "2000-01-01 00:00:00");
    EXPECT_EQ(column(waiting, "state"), "FAILED");
    EXPECT_EQ(column(waiting, "first_attempt_at"), "NULL");

    // Claimed rows are now FORWARDING, and FORWARDING is never due, so nothing is claimed a second
    // time.
    auto again = store().claim_due({});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(QueueStoreTest, ClaimChangesNoRowWhenAnUpdateFailsHalfWay)
{
    auto const first = add("1.1");
    auto const second = add("1.2");
    auto const third = add("1.3");
    set(first, "updated_at = " + ago(30));
    set(second, "updated_at = " + ago(20));
    set(third, "updated_at = " + ago(10));
    // The first row's update goes through before the second one is refused.
    sql().exec("CREATE TRIGGER refuse_claim BEFORE UPDATE OF state ON queue_items "
               "WHEN NEW.state = 'FORWARDING' AND OLD.sop_instance_uid = '1.2' "
               "BEGIN SELECT RAISE(ABORT, 'claim refused by test'); END");
    auto const before = snapshot();

    // The whole claim fails and the snapshot is unchanged, so the first row's update was undone
    // together with the refused one.
    auto claimed = store().claim_due({});
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), "sqlite error: claim refused by test");
    EXPECT_EQ(snapshot(), before);

    // The failed claim left no transaction open behind it.
    sql().exec("DROP TRIGGER refuse_claim");
    // With the trigger gone, the same three rows are claimed in updated_at order: 30, 20, then 10
    // s back.
    auto retried = store().claim_due({});
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(ids_of(retried.value()), (std::vector{ first, second, third }));
}

TEST_F(QueueStoreTest, ARowWithAForcedNullFailsEveryReadAndClaimChangesNothing)
{
    // The real table refuses NULLs, so this file carries a copy without NOT NULL, marked as
    // already migrated, the way a careless outside tool could leave it.
    {
        SqlConnection prebuilt(db_path());
        prebuilt.exec(R"sql(
            CREATE TABLE queue_items (
                id INTEGER PRIMARY KEY AUTOINCREMENT, sop_instance_uid TEXT, sop_class_uid TEXT,
                staging_path TEXT, origin_calling_ae TEXT, origin_called_ae TEXT, route_name TEXT,
                dest_key TEXT, dest_host TEXT, dest_port INTEGER, dest_ae TEXT,
                resolved_calling_ae TEXT, resolved_called_ae TEXT,
                state TEXT DEFAULT 'RECEIVED', attempts INTEGER DEFAULT 0, error TEXT,
                created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT (datetime('now')),
                first_attempt_at TEXT, finished_at TEXT, UNIQUE(sop_instance_uid, dest_key));
            PRAGMA user_version = 1;)sql");
    }
    // The store inserts into the prebuilt table as it is, because its version marker makes it skip
    // the schema step.
    auto const first = add("1.1");
    auto const second = add("1.2");
    set(first, "updated_at = " + ago(20));
    set(second, "updated_at = " + ago(10) + ", sop_class_uid = NULL");
    auto const before = snapshot();

    // The claim fails on reading the NULL back, and the unchanged snapshot shows that the first
    // row's claim was undone as well. The message names the column.
    auto claimed = store().claim_due({});
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind(), QueueErrorKind::Database);
    EXPECT_EQ(claimed.error().message(), "sqlite error: unexpected NULL in column sop_class_uid");
    EXPECT_EQ(snapshot(), before);

    // Listing hits the same row and fails the same way, so one NULL blocks every read that
    // includes its row.
    auto listed = store().list_recent(10);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "sqlite error: unexpected NULL in column sop_class_uid");
}

// --- Outcomes ------------------------------------------------------------------------------

TEST_F(QueueStoreTest, OutcomeMarksRecordStateErrorAndTimes)
{
    auto const forwarded = add("1.1");
    auto const unconfirmed = add("1.2");
    auto const failed = add("1.3");
    set(forwarded, "state = 'FORWARDING', attempts = 2, error = 'earlier failure'");

    // Expected results: forwarded clears the error, keeps attempts and sets finished_at.
    // Unconfirmed records the error, leaves attempts at 0 and sets finished_at. Failed counts an
    // attempt and stamps first_attempt_at, but leaves finished_at NULL so that the row can still
    // be retried.
    ASSERT_TRUE(store().mark_forwarded(forwarded));
    ASSERT_TRUE(store().mark_unconfirmed(unconfirmed, "no response"));
    ASSERT_TRUE(store().mark_failed(failed, "refused"));

    EXPECT_EQ(column(forwarded, "state"), "FORWARDED");
    EXPECT_EQ(column(forwarded, "error"), "NULL");
    EXPECT_EQ(column(forwarded, "attempts"), "2");
    EXPECT_NE(column(forwarded, "finished_at"), "NULL");

    EXPECT_EQ(column(unconfirmed, "state"), "SENT_UNCONFIRMED");
    EXPECT_EQ(column(unconfirmed, "error"), "no response");
    EXPECT_EQ(column(unconfirmed, "attempts"), "0");
    EXPECT_NE(column(unconfirmed, "finished_at"), "NULL");

    EXPECT_EQ(column(failed, "state"), "FAILED");
    EXPECT_EQ(column(failed, "error"), "refused");
    EXPECT_EQ(column(failed, "attempts"), "1");
    EXPECT_NE(column(failed, "first_attempt_at"), "NULL");
    EXPECT_EQ(column(failed, "finished_at"), "NULL");

    // The retry window runs from the first attempt, so a second failure keeps its time.
    set(failed, "first_attempt_at = '2000-01-01 00:00:00'");
    // The second failure raises attempts to 2 and replaces the error, but the first-attempt time
    // stays as it was set.
    ASSERT_TRUE(store().mark_failed(failed, "refused again"));
    EXPECT_EQ(column(failed, "attempts"), "2");
    EXPECT_EQ(column(failed, "error"), "refused again");
    EXPECT_EQ(column(failed, "first_attempt_at"), "2000-01-01 00:00:00");
}

TEST_F(QueueStoreTest, OutcomeMarksOnAMissingRowSucceedAndChangeNothing)
{
    add("1.1");
    auto const before = snapshot();
    // Each mark on an id with no row reports success, and the snapshot afterwards shows nothing
    // changed.
    EXPECT_TRUE(store().mark_forwarded(999));
    EXPECT_TRUE(store().mark_unconfirmed(999, "x"));
    EXPECT_TRUE(store().mark_failed(999, "x"));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(QueueStoreTest, SopIsFullyForwardedOnlyWhenEveryRouteForwarded)
{
    set(add("9.9", "OTHER"), "state = 'FAILED'"); // another instance never counts
    struct Case {
        char const* sop;
        std::vector<char const*> states;
        bool fully_forwarded;
    };
    Case const cases[] = {
        { "1.1", {}, true },
        { "1.2", { "FAILED" }, false },
        { "1.3", { "FORWARDED", "FORWARDED" }, true },
        { "1.4", { "FORWARDED", "SENT_UNCONFIRMED" }, false },
        { "1.5", { "FORWARDED", "RECEIVED" }, false },
    };
    // Each route gets its own destination, DEST0, DEST1 and so on, so the duplicate key never
    // refuses a row. "1.1" has no rows at all and still counts as fully forwarded.
    for (auto const& c : cases) {
        int route = 0;
        for (auto const* state : c.states)
            set(add(c.sop, "DEST" + std::to_string(route++)), std::string("state = '") + state + "'");
        auto forwarded = store().sop_fully_forwarded(c.sop);
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(forwarded.value(), c.fully_forwarded) << c.sop;
    }
}

// --- Maintenance -----------------------------------------------------------------------------

TEST_F(QueueStoreTest, ExpireTurnsOnlyFailedRowsPastTheWindowIntoExpired)
{
    struct Case {
        char const* name;
        char const* state;
        std::string first_attempt_at;
        std::string created_at;
        char const* after;
    };
    // Only FAILED rows expire. The age is taken from first_attempt_at, or from created_at when
    // that is NULL, so the third row, attempted recently but inserted two days ago, stays.
    Case const cases[] = {
        { "failed, first attempt past the window", "FAILED", ago(day + 1), ago(day + 1), "EXPIRED" },
        { "failed, never attempted, inserted past the window", "FAILED", "NULL", ago(day + 1), "EXPIRED" },
        { "failed, first attempt inside the window", "FAILED", ago(day - 100), ago(2 * day), "FAILED" },
        { "received, past the window", "RECEIVED", ago(2 * day), ago(2 * day), "RECEIVED" },
        { "forwarding, past the window", "FORWARDING", ago(2 * day), ago(2 * day), "FORWARDING" },
    };
    std::vector<std::int64_t> ids;
    for (auto const& c : cases) {
        ids.push_back(add(c.name));
        set(ids.back(), std::string("state = '") + c.state + "', first_attempt_at = " + c.first_attempt_at
                + ", created_at = " + c.created_at);
    }

    // With a window of 86400 s, exactly the first two cases change state.
    auto expired = store().expire_over_window(static_cast<std::uint64_t>(day));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired.value(), 2u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(column(ids[i], "state"), cases[i].after) << cases[i].name;
        // finished_at is set exactly on the rows that expired; the others keep the NULL they were
        // inserted with.
        EXPECT_EQ(column(ids[i], "finished_at") != "NULL", std::string(cases[i].after) == "EXPIRED") << cases[i].name;
    }
}

TEST_F(QueueStoreTest, PurgeDeletesFinishedRowsOlderThanTheRetention)
{
    constexpr std::uint64_t week = 7 * 86400;
    struct Case {
        char const* name;
        char const* state;
        std::string finished_at;
        bool kept;
    };
    Case const cases[] = {
        { "forwarded a week and a second ago", "FORWARDED", ago(week + 1), false },
        { "unconfirmed eight days ago", "SENT_UNCONFIRMED", ago(8 * day), false },
        { "expired eight days ago", "EXPIRED", ago(8 * day), false },
        { "forwarded six days ago", "FORWARDED", ago(6 * day), true },
        { "forwarded, never stamped", "FORWARDED", "NULL", true },
        { "failed, stamped long ago", "FAILED", ago(8 * day), true },
        { "received, stamped long ago", "RECEIVED", ago(8 * day), true },
        { "forwarding, stamped long ago", "FORWARDING", ago(8 * day), true },
    };
    std::vector<std::int64_t> ids;
    for (auto const& c : cases) {
        ids.push_back(add(c.name));
        set(ids.back(), std::string("state = '") + c.state + "', finished_at = " + c.finished_at);
    }

    auto const before = snapshot();
    // A retention of 0 deletes nothing, as if rows were kept for ever.
    auto kept_for_ever = store().purge_finished_older_than(0);
    ASSERT_TRUE(kept_for_ever);
    EXPECT_EQ(kept_for_ever.value(), 0u);
    EXPECT_EQ(snapshot(), before);

    // With a week's retention, the three finished rows stamped more than a week ago go. A finished
    // row with no stamp stays, and so does any unfinished row, however old its stamp.
    auto purged = store().purge_finished_older_than(week);
    ASSERT_TRUE(purged);
    EXPECT_EQ(purged.value(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(column(ids[i], "id") != "<no row>", cases[i].kept) << cases[i].name;
}

TEST_F(QueueStoreTest, PurgeFinishedDeletesEveryFinishedRowWhateverItsAge)
{
    char const* const finished[] = { "FORWARDED", "SENT_UNCONFIRMED", "EXPIRED" };
    char const* const unfinished[] = { "RECEIVED", "FORWARDING", "FAILED" };
    for (auto const* state : finished)
        set(add(std::string("done ") + state), std::string("state = '") + state + "', finished_at = NULL");
    for (auto const* state : unfinished)
        set(add(std::string("open ") + state), std::string("state = '") + state + "'");

    auto purged = store().purge_finished();
    ASSERT_TRUE(purged);
    EXPECT_EQ(purged.value(), 3u);
    EXPECT_EQ(sql().text("SELECT group_concat(state, ' ') FROM (SELECT state FROM queue_items ORDER BY id)"),
        "RECEIVED FORWARDING FAILED");
}

TEST_F(QueueStoreTest, CheckpointAndVacuumReturnFreedPagesToTheFileSystem)
{
    // 100 rows with a 4000-byte path each fill many pages. Deleting them through the raw
    // connection leaves those pages on the free list, since incremental auto-vacuum does not
    // release them by itself.
    std::string const long_path(4000, 'p');
    for (int i = 0; i < 100; ++i) {
        auto item = new_item("1." + std::to_string(i));
        item.staging_path = long_path;
        ASSERT_TRUE(store().enqueue(item));
    }
    sql().exec("DELETE FROM queue_items");
    ASSERT_GT(sql().integer("PRAGMA freelist_count"), 0);

    auto done = store().checkpoint_and_vacuum();
    ASSERT_TRUE(done) << done.error().message();
    // Read through the raw connection: after the store's call, no free pages remain in the file.
    EXPECT_EQ(sql().integer("PRAGMA freelist_count"), 0);
}

TEST_F(QueueStoreTest, RequeueInFlightReturnsForwardingRowsToReceivedKeepingTheirHistory)
{
    auto const in_flight = add("1.1");
    auto const failed = add("1.2");
    set(in_flight, "state = 'FORWARDING', attempts = 2, error = 'timeout', first_attempt_at = '2000-01-01 00:00:00'");
    set(failed, "state = 'FAILED', attempts = 1");

    // Only the FORWARDING row counts; the FAILED row is left as it was.
    auto requeued = store().requeue_in_flight();
    ASSERT_TRUE(requeued);
    EXPECT_EQ(requeued.value(), 1u);
    // One expression compares four columns at once: the state goes back to RECEIVED while
    // attempts, error and first-attempt time are kept.
    EXPECT_EQ(column(in_flight, "state || ' ' || attempts || ' ' || error || ' ' || first_attempt_at"),
        "RECEIVED 2 timeout 2000-01-01 00:00:00");
    EXPECT_EQ(column(failed, "state"), "FAILED");
}

TEST_F(QueueStoreTest, CountsByStateListsPresentStatesInTextOrder)
{
    // An empty table gives an empty list, not zero counts.
    auto empty = store().counts_by_state();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    add("1.1");
    add("1.2");
    set(add("1.3"), "state = 'FORWARDED'");
    set(add("1.4"), "state = 'FAILED'");
    auto counts = store().counts_by_state();
    ASSERT_TRUE(counts);
    // Sorted by the state text (FAILED, FORWARDED, RECEIVED); states with no rows get no entry.
    std::vector<std::pair<std::string, std::int64_t>> const expected = {
        { "FAILED", 1 },
        { "FORWARDED", 1 },
        { "RECEIVED", 2 },
    };
    EXPECT_EQ(counts.value(), expected);
}

// --- Operator actions ------------------------------------------------------------------------

TEST_F(QueueStoreTest, RetryResetsAnyRowButAForwardedOneAndTheClaimTakesIt)
{
    struct Case {
        char const* state;
        bool reset;
    };
    // Every state but FORWARDED is reset, finished ones included.
    constexpr Case cases[] = {
        { "FORWARDED", false },
        { "EXPIRED", true },
        { "SENT_UNCONFIRMED", true },
        { "FAILED", true },
    };
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> reset_ids;
    for (auto const& c : cases) {
        ids.push_back(add(c.state));
        set(ids.back(), std::string("state = '") + c.state + "', attempts = 4, error = 'x', "
                            "first_attempt_at = '2000-01-01 00:00:00', finished_at = '2000-01-02 00:00:00', "
                            "updated_at = " + ago(10));
        if (c.reset)
            reset_ids.push_back(ids.back());
    }

    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The result says whether this row was reset: false for the FORWARDED row, true for the
        // others.
        auto changed = store().retry_item(ids[i]);
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed.value(), cases[i].reset) << cases[i].state;
    }
    // An unknown id is not an error; it only reports that nothing was reset.
    auto missing = store().retry_item(999);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing.value());

    EXPECT_EQ(column(ids[0], "state || ' ' || attempts || ' ' || finished_at"), "FORWARDED 4 2000-01-02 00:00:00");
    for (auto id : reset_ids) {
        // quote() writes NULL as the bare word with nothing between, so three NULLs read
        // "NULLNULLNULL".
        EXPECT_EQ(column(id, "state || ' ' || attempts || ' ' || "
                             "quote(error) || quote(first_attempt_at) || quote(finished_at)"),
            "RECEIVED 0 NULLNULLNULL")
            << id;
    }
    // The reset rows are RECEIVED again and so due; they are expected back in the order they were
    // inserted.
    auto claimed = store().claim_due({});
    ASSERT_TRUE(claimed);
    EXPECT_EQ(ids_of(claimed.value()), reset_ids);
}

TEST_F(QueueStoreTest, DeleteRemovesARowOnce)
{
    auto const id = add("1.1");
    auto const other = add("1.2");
    // Deleting the same id twice: the first call reports a row removed, the second finds none.
    auto first = store().delete_item(id);
    auto second = store().delete_item(id);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first.value());
    EXPECT_FALSE(second.value());
    EXPECT_EQ(sql().integer("SELECT COUNT(*) FROM queue_items"), 1);
    // The other row is still there, so the delete touched only its own id.
    EXPECT_EQ(column(other, "id"), std::to_string(other));
}

// --- Poisoning -------------------------------------------------------------------------------

TEST_F(QueueStoreTest, AThrowUnderTheLockPoisonsEveryLaterOperation)
{
    auto const id = add("1.1");
    auto& s = store();
    // The exception escapes the store; the operations below must then fail.
    EXPECT_THROW(QueueStoreTestPeer::throw_while_locked(s), std::runtime_error);

    using Operation = std::function<std::optional<QueueError>()>;
    // retention 0 gets its own entry because it deletes nothing, yet it must still report the
    // poisoned lock.
    std::pair<char const*, Operation> const operations[] = {
        { "enqueue", [&] { return error_of(s.enqueue(new_item("1.2"))); } },
        { "claim_due", [&] { return error_of(s.claim_due({})); } },
        { "mark_forwarded", [&] { return error_of(s.mark_forwarded(id)); } },
        { "mark_unconfirmed", [&] { return error_of(s.mark_unconfirmed(id, "x")); } },
        { "mark_failed", [&] { return error_of(s.mark_failed(id, "x")); } },
        { "sop_fully_forwarded", [&] { return error_of(s.sop_fully_forwarded("1.1")); } },
        { "expire_over_window", [&] { return error_of(s.expire_over_window(0)); } },
        { "purge_finished_older_than", [&] { return error_of(s.purge_finished_older_than(1)); } },
        { "purge_finished_older_than 0", [&] { return error_of(s.purge_finished_older_than(0)); } },
        { "checkpoint_and_vacuum", [&] { return error_of(s.checkpoint_and_vacuum()); } },
        { "requeue_in_flight", [&] { return error_of(s.requeue_in_flight()); } },
        { "counts_by_state", [&] { return error_of(s.counts_by_state()); } },
        { "list_recent", [&] { return error_of(s.list_recent(10)); } },
        { "retry_item", [&] { return error_of(s.retry_item(id)); } },
        { "delete_item", [&] { return error_of(s.delete_item(id)); } },
        { "purge_finished", [&] { return error_of(s.purge_finished()); } },
    };
    // Taken through the raw connection, which the poisoned lock does not block.
    auto const before = snapshot();
    for (auto const& [name, operation] : operations) {
        auto error = operation();
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->kind(), QueueErrorKind::Poisoned) << name;
        // Each operation gives the same kind and the same fixed message.
        EXPECT_EQ(error->message(), "queue mutex poisoned") << name;
    }
    // No operation wrote anything while the lock was poisoned.
    EXPECT_EQ(snapshot(), before);
}

} // namespace
} // namespace vevuvud::queue
