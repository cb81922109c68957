#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vevuvud/config/config.h"
#include "vevuvud/queue/queue_error.h"
#include "vevuvud/queue/queue_item.h"

struct sqlite3;

namespace vevuvud::queue {

// The persistent forward queue: one SQLite database (table queue_items, schema version 1) on one
// connection behind one exclusive lock. Every operation takes the lock for its whole duration and
// blocks the calling thread on disk I/O, so call it from a task's own thread, never while holding
// another lock. Thread-safe; share one instance through QueueStoreHandle.
//
// If an operation ends by an exception while holding the lock, the store is poisoned for good:
// every later operation returns QueueError::poisoned() without touching the database.
class QueueStore {
public:
    // Opens (creating if missing; the directory must exist) and migrates the database at path.
    static std::expected<std::unique_ptr<QueueStore>, QueueError> open(std::filesystem::path const& path);

    ~QueueStore();
    QueueStore(QueueStore const&) = delete;
    QueueStore& operator=(QueueStore const&) = delete;

    // Inserts one RECEIVED row. False when a row for the same SOP instance and destination key
    // already exists (nothing changes then).
    std::expected<bool, QueueError> enqueue(NewQueueItem const& item);

    // Moves every due row to FORWARDING and returns them in claim order (oldest update first).
    // RECEIVED rows are always due; a FAILED row with a attempts is due when it is under
    // max_attempts (0: no limit), inside the retry window, and at least
    // min(backoff_initial * 2^min(a,16), backoff_max) seconds have passed since its last update.
    // All or nothing: on failure no row changes.
    std::expected<std::vector<QueueItem>, QueueError> claim_due(config::QueueConfig const& config);

    // Outcome marks. They do not test the current state, and a missing id is not an error.
    std::expected<void, QueueError> mark_forwarded(std::int64_t id);
    std::expected<void, QueueError> mark_unconfirmed(std::int64_t id, std::string const& error);
    std::expected<void, QueueError> mark_failed(std::int64_t id, std::string const& error);

    // True when no row of this SOP instance, on any route, is in a state other than FORWARDED
    // (also when it has no row at all).
    std::expected<bool, QueueError> sop_fully_forwarded(std::string const& sop_instance_uid);

    // FAILED rows whose retry window (from the first claim, else insertion) has passed become
    // EXPIRED. Returns how many.
    std::expected<std::uint64_t, QueueError> expire_over_window(std::uint64_t window_secs);

    // Deletes finished rows (FORWARDED, SENT_UNCONFIRMED, EXPIRED) finished at least retention
    // seconds ago. A retention of 0 keeps them for ever and touches nothing.
    std::expected<std::uint64_t, QueueError> purge_finished_older_than(std::uint64_t retention_secs);

    // Truncates the write-ahead log and returns free pages to the file system.
    std::expected<void, QueueError> checkpoint_and_vacuum();

    // At start-up: rows left FORWARDING by a previous run become RECEIVED. Returns how many.
    std::expected<std::uint64_t, QueueError> requeue_in_flight();

    // (state text, count) for each state present, in ascending text order.
    std::expected<std::vector<std::pair<std::string, std::int64_t>>, QueueError> counts_by_state();

    // The newest rows first, at most limit of them.
    std::expected<std::vector<QueueItem>, QueueError> list_recent(std::uint32_t limit);

    // Resets any row but a FORWARDED one to a fresh RECEIVED row. True when a row changed.
    std::expected<bool, QueueError> retry_item(std::int64_t id);

    // Deletes one row (its staged file is left alone). True when a row was deleted.
    std::expected<bool, QueueError> delete_item(std::int64_t id);

    // Deletes every finished row whatever its age. Returns how many.
    std::expected<std::uint64_t, QueueError> purge_finished();

private:
    explicit QueueStore(sqlite3* db);

    // Runs fn(db) under the lock; marks the store poisoned if fn throws (and lets the exception go
    // on to the caller, whose task boundary reports it).
    template<typename Fn>
    auto locked(Fn&& fn) -> decltype(fn(std::declval<sqlite3*>()));

    friend struct QueueStoreTestPeer;

    std::mutex m_mutex;
    bool m_poisoned = false;
    sqlite3* m_db;
};

using QueueStoreHandle = std::shared_ptr<QueueStore>;

} // namespace vevuvud::queue
