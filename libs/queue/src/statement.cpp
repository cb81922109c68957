/*
 * Wraps one prepared SQLite statement, finalizing it on destruction, and turns SQLite return codes
 * into QueueError values built from the connection's latest error message. Callers prepare the
 * SQL, bind values by one-based index, then either step row by row or run to completion. Columns
 * are read by zero-based index from the current row. reset lets the same statement run again, and
 * exec runs a batch of SQL that returns no rows.
 */
#include "statement.h"

#include <utility>

namespace vevuvud::queue {

std::expected<Statement, QueueError> Statement::prepare(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // The length is passed explicitly, so the SQL text does not need a terminating NUL.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // On failure stmt is null or incomplete; sqlite3_finalize accepts null, so this call is
        // correct either way.
        sqlite3_finalize(stmt);
        return std::unexpected(QueueError::database(sqlite3_errmsg(db)));
    }
    return Statement(db, stmt);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt)
    : m_db(db)
    , m_stmt(stmt)
{
}

// The moved-from object keeps a null statement, so its destructor's finalize does nothing.
Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db)
    , m_stmt(std::exchange(other.m_stmt, nullptr))
{
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

QueueError Statement::error() const
{
    return QueueError::database(sqlite3_errmsg(m_db));
}

std::expected<void, QueueError> Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT: the caller's string may not outlive the statement's next step.
    if (sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, QueueError> Statement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, QueueError> Statement::bind(int index, double value)
{
    if (sqlite3_bind_double(m_stmt, index, value) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, QueueError> Statement::bind(int index, std::nullopt_t)
{
    if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// True while a row is available to read and false once the statement is done. Any other code, busy
// included, becomes an error.
std::expected<bool, QueueError> Statement::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error());
}

// Steps through and discards any rows until the statement is done; used for INSERT, UPDATE and
// DELETE.
std::expected<void, QueueError> Statement::run()
{
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(row.error());
        if (!row.value())
            return {};
    }
}

void Statement::reset()
{
    // The result repeats the last step's failure, which step() has already reported.
    sqlite3_reset(m_stmt);
}

std::int64_t Statement::int64(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

double Statement::real(int column) const
{
    return sqlite3_column_double(m_stmt, column);
}

std::expected<std::string, QueueError> Statement::text(int column) const
{
    // sqlite3_column_text also returns null for a NULL value, so NULL is checked first to tell it
    // apart from running out of memory.
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) {
        char const* name = sqlite3_column_name(m_stmt, column);
        return std::unexpected(
            QueueError::database(std::string("unexpected NULL in column ") + (name ? name : "?")));
    }
    auto const* bytes = sqlite3_column_text(m_stmt, column);
    if (bytes == nullptr)
        return std::unexpected(error()); // out of memory while converting the value to text
    // Read after sqlite3_column_text, so the byte count is that of the converted text.
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column));
    return std::string(reinterpret_cast<char const*>(bytes), size);
}

std::expected<std::optional<std::string>, QueueError> Statement::optional_text(int column) const
{
    // Empty only for a NULL column; any other value goes through text, including its error.
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return text(column);
}

std::uint64_t Statement::changes() const
{
    // Counts rows for the connection's most recent INSERT, UPDATE or DELETE, not only this
    // statement.
    return static_cast<std::uint64_t>(sqlite3_changes64(m_db));
}

std::expected<void, QueueError> exec(sqlite3* db, char const* sql)
{
    char* message = nullptr;
    // Runs every statement in sql in turn and stops at the first one that fails.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(QueueError::database(text));
}

} // namespace vevuvud::queue
