#include "vevuvud/queue/queue_store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "backoff.h"
#include "queue_store_locked.h"
#include "statement.h"

namespace vevuvud::queue {

namespace {

// Runs as one batch on every open. auto_vacuum only takes effect when set before any table exists,
// and configure_connection runs before migrate, so a new file gets it. busy_timeout makes a locked
// write wait up to 5000 ms before failing.
constexpr char connection_pragmas[] = "PRAGMA auto_vacuum = INCREMENTAL;"
                                      "PRAGMA journal_mode = WAL;"
                                      "PRAGMA busy_timeout = 5000;"
                                      "PRAGMA wal_autocheckpoint = 1000;"
                                      "PRAGMA foreign_keys = ON;";

// The UNIQUE pair is what lets enqueue's INSERT OR IGNORE detect duplicates. state holds the text
// to_string produces, and both timestamps default to the moment of insertion.
constexpr char schema_v1[] = R"sql(
CREATE TABLE queue_items (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    sop_instance_uid    TEXT NOT NULL,
    sop_class_uid       TEXT NOT NULL,
    staging_path        TEXT NOT NULL,
    origin_calling_ae   TEXT NOT NULL,
    origin_called_ae    TEXT NOT NULL,
    route_name          TEXT NOT NULL,
    dest_key            TEXT NOT NULL,
    dest_host           TEXT NOT NULL,
    dest_port           INTEGER NOT NULL,
    dest_ae             TEXT NOT NULL,
    resolved_calling_ae TEXT NOT NULL,
    resolved_called_ae  TEXT NOT NULL,
    state               TEXT NOT NULL DEFAULT 'RECEIVED',
    attempts            INTEGER NOT NULL DEFAULT 0,
    error               TEXT,
    created_at          TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at          TEXT NOT NULL DEFAULT (datetime('now')),
    first_attempt_at    TEXT,
    finished_at         TEXT,
    UNIQUE(sop_instance_uid, dest_key)
);
CREATE INDEX idx_queue_state ON queue_items(state);
CREATE INDEX idx_queue_sop   ON queue_items(sop_instance_uid);
)sql";

// Schema steps in order; user_version records the last one applied, so each runs once per file.
struct Migration {
    // Target user_version. Numbers must rise along the array, because migrate reads the file's
    // version once and compares each step against it.
    std::uint32_t number;
    // One or more SQL statements, run together by exec.
    char const* batch;
};
// A file at version 0 gets schema_v1 and then user_version 1; a file already at 1 skips it.
constexpr Migration migrations[] = {
    { 1, schema_v1 },
};

// The sixteen columns of a QueueItem, in the order read_item() expects them.
constexpr std::string_view item_columns =
    "id, sop_instance_uid, sop_class_uid, staging_path, origin_calling_ae, origin_called_ae, "
    "route_name, dest_key, dest_host, dest_port, dest_ae, resolved_calling_ae, resolved_called_ae, "
    "state, attempts, error";
// Positions of the two computed ages that claim_due appends after item_columns, which fill indices
// 0 to 15.
constexpr int elapsed_secs_column = 16;
constexpr int window_secs_column = 17;

template<typename T>
using Result = std::expected<T, QueueError>;

std::string concat(std::string_view a, std::string_view b, std::string_view c)
{
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// sqlite3_exec callback: keeps the mode that "PRAGMA journal_mode = ..." answers with.
int record_journal_mode(void* out, int count, char** values, char** names)
{
    for (int i = 0; i < count; ++i) {
        if (names[i] != nullptr && std::string_view(names[i]) == "journal_mode")
            *static_cast<std::string*>(out) = values[i] != nullptr ? values[i] : "";
    }
    // A nonzero return would make sqlite3_exec stop the batch with SQLITE_ABORT.
    return 0;
}

Result<void> configure_connection(sqlite3* db)
{
    std::string journal_mode;
    char* message = nullptr;
    int rc = sqlite3_exec(db, connection_pragmas, record_journal_mode, &journal_mode, &message);
    if (rc != SQLITE_OK) {
        // The message is used if SQLite set one, otherwise the text for the code. sqlite3_free
        // accepts null, so the free below is correct in both cases.
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(QueueError::database(text));
    }
    // The pragma does not fail when WAL is impossible (an in-memory database, some file systems);
    // it answers with the mode it kept instead. Running without WAL would silently change the
    // store's crash and concurrency behaviour, so it is refused here.
    if (journal_mode != "wal")
        return std::unexpected(QueueError::database(
            "could not enter WAL journal mode (the database stays in " + journal_mode + " mode)"));
    return {};
}

Result<void> migrate(sqlite3* db)
{
    // A newly created file reports 0.
    auto read_version = Statement::prepare(db, "PRAGMA user_version");
    if (!read_version)
        return std::unexpected(read_version.error());
    auto row = read_version->step();
    if (!row)
        return std::unexpected(row.error());
    // If no row comes back, version 0 is assumed, so every step is applied.
    auto const version = static_cast<std::uint32_t>(row.value() ? read_version->int64(0) : 0);

    for (auto const& migration : migrations) {
        if (version >= migration.number)
            continue;
        // A step's batch runs before its number is recorded, so a failing batch leaves
        // user_version at the previous step.
        if (auto applied = exec(db, migration.batch); !applied)
            return applied;
        auto const set_version = "PRAGMA user_version = " + std::to_string(migration.number);
        if (auto recorded = exec(db, set_version.c_str()); !recorded)
            return recorded;
    }
    return {};
}

// Reads the current row only; it never steps. The first sixteen columns must be item_columns.
// Integer columns 9 and 14 are read directly, state (13) needs parsing, and error (15) may be
// NULL, so those four are handled outside the table.
Result<QueueItem> read_item(Statement const& row)
{
    struct TextColumn {
        int column;
        // A pointer to member, so one loop fills every required text field.
        std::string QueueItem::*field;
    };
    static constexpr TextColumn text_columns[] = {
        { 1, &QueueItem::sop_instance_uid },
        { 2, &QueueItem::sop_class_uid },
        { 3, &QueueItem::staging_path },
        { 4, &QueueItem::origin_calling_ae },
        { 5, &QueueItem::origin_called_ae },
        { 6, &QueueItem::route_name },
        { 7, &QueueItem::dest_key },
        { 8, &QueueItem::dest_host },
        { 10, &QueueItem::dest_ae },
        { 11, &QueueItem::resolved_calling_ae },
        { 12, &QueueItem::resolved_called_ae },
    };

    QueueItem item;
    item.id = row.int64(0);
    for (auto const& [column, field] : text_columns) {
        auto value = row.text(column);
        // A NULL in any of these columns fails the whole read instead of leaving the field empty.
        if (!value)
            return std::unexpected(value.error());
        item.*field = std::move(value.value());
    }
    // Wider numbers can only come from outside tools; they are cut to the field's width.
    item.dest_port = static_cast<std::uint16_t>(row.int64(9));
    item.attempts = static_cast<std::uint32_t>(row.int64(14));
    auto state = row.text(13);
    if (!state)
        return std::unexpected(state.error());
    // Unknown state text reads as Received rather than failing the row.
    item.state = queue_state_from_string(state.value()).value_or(QueueState::Received);
    auto error = row.optional_text(15);
    if (!error)
        return std::unexpected(error.error());
    // A NULL error column stays an empty optional.
    item.error = std::move(error.value());
    return item;
}

// Steps the statement to its end and collects every row. The first failing step or read returns
// the error, and the rows gathered so far are dropped.
Result<std::vector<QueueItem>> read_items(Statement& query)
{
    std::vector<QueueItem> items;
    for (;;) {
        auto row = query.step();
        if (!row)
            return std::unexpected(row.error());
        if (!row.value())
            return items;
        auto item = read_item(query);
        if (!item)
            return std::unexpected(item.error());
        items.push_back(std::move(item.value()));
    }
}

// Both ages are computed by SQL from the same row. Example: initial 30, max 3600 and attempts 3
// give a delay of 30 × 8 = 240 seconds. A FAILED row updated 200 seconds ago then waits, and one
// updated 250 seconds ago is due.
bool is_due(QueueItem const& item, double elapsed_secs, double window_secs, config::QueueConfig const& config)
{
    switch (item.state) {
    case QueueState::Received:
        return true;
    case QueueState::Failed: {
        // A max_attempts of 0 means no cap. With a cap of 5, a row that has failed 5 times stays
        // FAILED until expire_over_window or retry_item changes it.
        if (config.max_attempts != 0 && item.attempts >= config.max_attempts)
            return false;
        // Written as a negated less-than, so a window that is NaN also counts as passed. A row
        // exactly at retry_window_secs is not due; expire_over_window expires it under the same
        // bound.
        if (!(window_secs < static_cast<double>(config.retry_window_secs)))
            return false;
        auto const delay = backoff_delay_secs(config.backoff_initial_secs, config.backoff_max_secs, item.attempts);
        return elapsed_secs >= static_cast<double>(delay);
    }
    // FORWARDING rows are in flight, and finished states are not claimed.
    default:
        return false;
    }
}

// Rolls back a transaction that is still open when the scope ends, however it ends: an early
// error return or an exception. After a COMMIT nothing is open and it does nothing. SQLite
// itself ends the transaction on some errors, so it asks the connection instead of remembering.
class RollbackGuard {
public:
    explicit RollbackGuard(sqlite3* db)
        : m_db(db)
    {
    }
    RollbackGuard(RollbackGuard const&) = delete;
    RollbackGuard& operator=(RollbackGuard const&) = delete;
    // sqlite3_get_autocommit returns 0 exactly while a transaction is open on the connection.
    ~RollbackGuard()
    {
        // A failed rollback leaves nothing better to do; the original error is what the caller needs.
        if (sqlite3_get_autocommit(m_db) == 0)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* m_db;
};

// Runs one data-changing statement and returns how many rows it changed.
template<typename... Values>
Result<std::uint64_t> change(sqlite3* db, std::string_view sql, Values const&... values)
{
    // Prepares the SQL, binds values to ?1 through ?n in order and runs it to completion. The
    // statement is finalized when the function returns.
    auto statement = Statement::prepare(db, sql);
    if (!statement)
        return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(values...); !bound)
        return std::unexpected(bound.error());
    if (auto done = statement->run(); !done)
        return std::unexpected(done.error());
    // sqlite3_changes64 counts rows for the connection's latest INSERT, UPDATE or DELETE, so a
    // statement that matched nothing gives 0.
    return statement->changes();
}

} // namespace

std::expected<std::unique_ptr<QueueStore>, QueueError> QueueStore::open(std::filesystem::path const& path)
{
    // SQLite takes UTF-8 file names on every platform.
    auto const utf8_path = path.u8string();
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves the connection without SQLite's own mutex, so m_mutex is what
    // serializes its use. SQLITE_OPEN_URI also accepts a file: URI as path.
    int const rc = sqlite3_open_v2(reinterpret_cast<char const*>(utf8_path.c_str()), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands back a handle even when opening fails, and it must still be closed.
        std::string const message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // sqlite3_close accepts a null handle, so this is correct whether or not a handle came
        // back.
        sqlite3_close(db);
        return std::unexpected(QueueError::database(message));
    }
    // The store owns the handle from here, so every early return below closes the connection
    // through the destructor.
    std::unique_ptr<QueueStore> store(new QueueStore(db));
    // Must come before migrate, so that auto_vacuum is set before the table is created.
    if (auto configured = configure_connection(db); !configured)
        return std::unexpected(configured.error());
    // Runs through locked like every other database access, so an exception here poisons the store
    // before it is discarded.
    if (auto migrated = store->locked([](sqlite3* handle) { return migrate(handle); }); !migrated)
        return std::unexpected(migrated.error());
    return store;
}

QueueStore::QueueStore(sqlite3* db)
    : m_db(db)
{
}

QueueStore::~QueueStore()
{
    // close_v2 puts off the real close until every statement on the connection has been finalized.
    sqlite3_close_v2(m_db);
}

std::expected<bool, QueueError> QueueStore::enqueue(NewQueueItem const& item)
{
    return locked([&](sqlite3* db) -> Result<bool> {
        // OR IGNORE: the same instance arriving again for the same destination is a duplicate
        // the sender may legitimately produce (a resend after a lost response), not an error.
        auto inserted = change(db,
            "INSERT OR IGNORE INTO queue_items (sop_instance_uid, sop_class_uid, staging_path, "
            "origin_calling_ae, origin_called_ae, route_name, dest_key, dest_host, dest_port, dest_ae, "
            "resolved_calling_ae, resolved_called_ae) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            std::string_view(item.sop_instance_uid), std::string_view(item.sop_class_uid),
            std::string_view(item.staging_path), std::string_view(item.origin_calling_ae),
            std::string_view(item.origin_called_ae), std::string_view(item.route_name),
            std::string_view(dest_key(item.dest_ae, item.dest_host, item.dest_port)),
            std::string_view(item.dest_host), static_cast<std::int64_t>(item.dest_port),
            std::string_view(item.dest_ae), std::string_view(item.resolved_calling_ae),
            std::string_view(item.resolved_called_ae));
        if (!inserted)
            return std::unexpected(inserted.error());
        // Zero changes means the (sop_instance_uid, dest_key) pair already existed. The key is
        // built from ae, host and port only, so the same target reached through a different
        // route_name still counts as a duplicate.
        return inserted.value() > 0;
    });
}

std::expected<std::vector<QueueItem>, QueueError> QueueStore::claim_due(config::QueueConfig const& config)
{
    return locked([&](sqlite3* db) -> Result<std::vector<QueueItem>> {
        // Declared first so it runs last, after the statements below are finalized.
        RollbackGuard const rollback(db);
        // The read and all the updates share this transaction. After COMMIT every returned row is
        // FORWARDING; on any earlier return the guard rolls back and no row changes.
        if (auto begun = exec(db, "BEGIN DEFERRED"); !begun)
            return std::unexpected(begun.error());

        std::vector<QueueItem> due;
        {
            // Only RECEIVED and FAILED rows are candidates. The backoff and attempt limits are
            // applied in C++ by is_due, and ORDER BY updated_at gives the claim order that is
            // returned.
            auto candidates = Statement::prepare(db,
                concat("SELECT ", item_columns,
                    ", (julianday('now') - julianday(updated_at)) * 86400.0 AS elapsed_secs, "
                    "(julianday('now') - julianday(COALESCE(first_attempt_at, created_at))) * 86400.0 "
                    "AS window_secs FROM queue_items WHERE state = 'RECEIVED' OR state = 'FAILED' "
                    "ORDER BY updated_at ASC"));
            if (!candidates)
                return std::unexpected(candidates.error());
            // Every candidate is read before any row changes, so a bad row anywhere fails the
            // whole claim before it has begun to write.
            for (;;) {
                auto row = candidates->step();
                if (!row)
                    return std::unexpected(row.error());
                if (!row.value())
                    break;
                auto item = read_item(*candidates);
                if (!item)
                    return std::unexpected(item.error());
                if (is_due(item.value(), candidates->real(elapsed_secs_column),
                        candidates->real(window_secs_column), config))
                    due.push_back(std::move(item.value()));
            }
        }

        // candidates was finalized when the block above closed, so no read statement is still open
        // while the rows are updated.
        auto claim = Statement::prepare(db,
            "UPDATE queue_items SET state = 'FORWARDING', updated_at = datetime('now'), "
            "first_attempt_at = COALESCE(first_attempt_at, datetime('now')) WHERE id = ?1");
        if (!claim)
            return std::unexpected(claim.error());
        for (auto& item : due) {
            // Reset before each bind so the same prepared UPDATE can run once per row.
            claim->reset();
            if (auto bound = claim->bind(1, item.id); !bound)
                return std::unexpected(bound.error());
            if (auto done = claim->run(); !done)
                return std::unexpected(done.error());
            // Keeps the returned copy in step with the row just written, so callers see
            // FORWARDING.
            item.state = QueueState::Forwarding;
        }
        // Leaves no statement in the middle of execution when COMMIT runs.
        claim->reset();

        // If COMMIT fails, the transaction is still open and the guard rolls it back, so no row
        // stays FORWARDING and due is discarded.
        if (auto committed = exec(db, "COMMIT"); !committed)
            return std::unexpected(committed.error());
        // When nothing is due this is an empty vector, and the transaction is still committed.
        return due;
    });
}

std::expected<void, QueueError> QueueStore::mark_forwarded(std::int64_t id)
{
    return locked([&](sqlite3* db) -> Result<void> {
        // Binding nullopt stores NULL, clearing any error left by an earlier attempt. finished_at
        // starts the retention clock that purge_finished_older_than measures. attempts is not
        // changed.
        auto changed = change(db,
            "UPDATE queue_items SET state = ?2, error = ?3, updated_at = datetime('now'), "
            "finished_at = datetime('now') WHERE id = ?1",
            id, to_string(QueueState::Forwarded), std::nullopt);
        if (!changed)
            return std::unexpected(changed.error());
        return {};
    });
}

std::expected<void, QueueError> QueueStore::mark_unconfirmed(std::int64_t id, std::string const& error)
{
    return locked([&](sqlite3* db) -> Result<void> {
        // Counted as finished together with FORWARDED, so the purges delete it too. It keeps the
        // error text, and sop_fully_forwarded still counts it against the instance.
        auto changed = change(db,
            "UPDATE queue_items SET state = ?2, error = ?3, updated_at = datetime('now'), "
            "finished_at = datetime('now') WHERE id = ?1",
            id, to_string(QueueState::SentUnconfirmed), std::string_view(error));
        if (!changed)
            return std::unexpected(changed.error());
        return {};
    });
}

std::expected<void, QueueError> QueueStore::mark_failed(std::int64_t id, std::string const& error)
{
    // attempts counts failures and only rises here, not in claim_due, so a row at attempts 2 has
    // failed twice. is_due reads this count for both the backoff and max_attempts.
    return locked([&](sqlite3* db) -> Result<void> {
        // first_attempt_at is kept once set: the retry window runs from the first attempt.
        auto changed = change(db,
            "UPDATE queue_items SET state = 'FAILED', attempts = attempts + 1, error = ?2, "
            "updated_at = datetime('now'), first_attempt_at = COALESCE(first_attempt_at, datetime('now')) "
            "WHERE id = ?1",
            id, std::string_view(error));
        if (!changed)
            return std::unexpected(changed.error());
        return {};
    });
}

std::expected<bool, QueueError> QueueStore::sop_fully_forwarded(std::string const& sop_instance_uid)
{
    return locked([&](sqlite3* db) -> Result<bool> {
        auto count = Statement::prepare(db,
            "SELECT COUNT(*) FROM queue_items WHERE sop_instance_uid = ?1 AND state != 'FORWARDED'");
        if (!count)
            return std::unexpected(count.error());
        if (auto bound = count->bind(1, std::string_view(sop_instance_uid)); !bound)
            return std::unexpected(bound.error());
        auto row = count->step();
        if (!row)
            return std::unexpected(row.error());
        // Example: one FORWARDED row and one SENT_UNCONFIRMED row for the instance give a count of
        // 1, so the result is false; no rows at all give 0 and true.
        return row.value() && count->int64(0) == 0;
    });
}

std::expected<std::uint64_t, QueueError> QueueStore::expire_over_window(std::uint64_t window_secs)
{
    return locked([&](sqlite3* db) {
        // Uses the same window expression as claim_due and a greater-or-equal test. With a window
        // of 86400, a FAILED row first claimed 25 hours ago becomes EXPIRED and gets finished_at.
        return change(db,
            "UPDATE queue_items SET state = 'EXPIRED', updated_at = datetime('now'), "
            "finished_at = datetime('now') WHERE state = 'FAILED' AND "
            "(julianday('now') - julianday(COALESCE(first_attempt_at, created_at))) * 86400.0 >= ?1",
            static_cast<double>(window_secs));
    });
}

std::expected<std::uint64_t, QueueError> QueueStore::purge_finished_older_than(std::uint64_t retention_secs)
{
    // A retention of 0 still goes through the lock so that a poisoned store says so, like every
    // other operation, but it runs no SQL.
    if (retention_secs == 0)
        return locked([](sqlite3*) -> Result<std::uint64_t> { return 0; });
    return locked([&](sqlite3* db) {
        // Finished rows whose finished_at is NULL are kept, because the age test needs that stamp.
        return change(db,
            "DELETE FROM queue_items WHERE state IN ('FORWARDED', 'SENT_UNCONFIRMED', 'EXPIRED') "
            "AND finished_at IS NOT NULL AND (julianday('now') - julianday(finished_at)) * 86400.0 >= ?1",
            static_cast<double>(retention_secs));
    });
}

std::expected<void, QueueError> QueueStore::checkpoint_and_vacuum()
{
    // TRUNCATE resets the write-ahead log file to zero bytes once it has been copied back.
    // incremental_vacuum with no count frees every free page, which works because auto_vacuum is
    // INCREMENTAL.
    return locked([](sqlite3* db) { return exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA incremental_vacuum;"); });
}

std::expected<std::uint64_t, QueueError> QueueStore::requeue_in_flight()
{
    return locked([](sqlite3* db) {
        // Only meant to run before the first claim_due of a process, since it would also undo that
        // process's own claims. attempts and first_attempt_at are left as they are, so the retry
        // window keeps running.
        return change(db,
            "UPDATE queue_items SET state = 'RECEIVED', updated_at = datetime('now') WHERE state = 'FORWARDING'");
    });
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, QueueError> QueueStore::counts_by_state()
{
    return locked([](sqlite3* db) -> Result<std::vector<std::pair<std::string, std::int64_t>>> {
        // ORDER BY state sorts by the stored text, for example EXPIRED before FAILED before
        // FORWARDED.
        auto query = Statement::prepare(db, "SELECT state, COUNT(*) FROM queue_items GROUP BY state ORDER BY state");
        if (!query)
            return std::unexpected(query.error());
        std::vector<std::pair<std::string, std::int64_t>> counts;
        for (;;) {
            auto row = query->step();
            if (!row)
                return std::unexpected(row.error());
            if (!row.value())
                return counts;
            auto state = query->text(0);
            if (!state)
                return std::unexpected(state.error());
            counts.emplace_back(std::move(state.value()), query->int64(1));
        }
    });
}

std::expected<std::vector<QueueItem>, QueueError> QueueStore::list_recent(std::uint32_t limit)
{
    return locked([&](sqlite3* db) -> Result<std::vector<QueueItem>> {
        auto query =
            Statement::prepare(db, concat("SELECT ", item_columns, " FROM queue_items ORDER BY id DESC LIMIT ?1"));
        if (!query)
            return std::unexpected(query.error());
        // A limit of 0 returns an empty list.
        if (auto bound = query->bind(1, static_cast<std::int64_t>(limit)); !bound)
            return std::unexpected(bound.error());
        return read_items(query.value());
    });
}

std::expected<bool, QueueError> QueueStore::retry_item(std::int64_t id)
{
    return locked([&](sqlite3* db) -> Result<bool> {
        // A FORWARDED row stays: the destination has the object, and sending it again could
        // only duplicate it there.
        auto changed = change(db,
            "UPDATE queue_items SET state = 'RECEIVED', attempts = 0, error = NULL, first_attempt_at = NULL, "
            "finished_at = NULL, updated_at = datetime('now') WHERE id = ?1 AND state != 'FORWARDED'",
            id);
        if (!changed)
            return std::unexpected(changed.error());
        return changed.value() > 0;
    });
}

std::expected<bool, QueueError> QueueStore::delete_item(std::int64_t id)
{
    return locked([&](sqlite3* db) -> Result<bool> {
        auto changed = change(db, "DELETE FROM queue_items WHERE id = ?1", id);
        if (!changed)
            return std::unexpected(changed.error());
        // False when no row has this id.
        return changed.value() > 0;
    });
}

std::expected<std::uint64_t, QueueError> QueueStore::purge_finished()
{
    return locked([](sqlite3* db) {
        // Unlike purge_finished_older_than, this does not require finished_at to be set.
        return change(db, "DELETE FROM queue_items WHERE state IN ('FORWARDED', 'SENT_UNCONFIRMED', 'EXPIRED')");
    });
}

} // namespace vevuvud::queue
