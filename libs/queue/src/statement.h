#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "vevuvud/queue/queue_error.h"

namespace vevuvud::queue {

// One prepared statement, finalized when it goes out of scope. Parameters are positional
// (?1, ?2, ...); every SQLite failure comes back as QueueError::database with the connection's
// own message.
class Statement {
public:
    static std::expected<Statement, QueueError> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    std::expected<void, QueueError> bind(int index, std::string_view text);
    std::expected<void, QueueError> bind(int index, std::int64_t value);
    std::expected<void, QueueError> bind(int index, double value);
    std::expected<void, QueueError> bind(int index, std::nullopt_t);

    // Binds ?1, ?2, ... in order; stops at the first failure.
    template<typename... Values>
    std::expected<void, QueueError> bind_all(Values const&... values)
    {
        std::expected<void, QueueError> result;
        [[maybe_unused]] int index = 0;
        (void)((result = bind(++index, values), result.has_value()) && ...);
        return result;
    }

    // True when a row is ready, false when the statement has finished.
    std::expected<bool, QueueError> step();
    // Steps a statement that returns no rows to its end.
    std::expected<void, QueueError> run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    std::int64_t int64(int column) const;
    double real(int column) const;
    // A NULL here means the row was changed behind the store's back: reported, never guessed.
    std::expected<std::string, QueueError> text(int column) const;
    std::expected<std::optional<std::string>, QueueError> optional_text(int column) const;

    // Rows changed by the last finished INSERT, UPDATE or DELETE on this connection.
    std::uint64_t changes() const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt);

    QueueError error() const;

    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

// Runs a batch of statements, discarding any rows they return.
std::expected<void, QueueError> exec(sqlite3* db, char const* sql);

} // namespace vevuvud::queue
