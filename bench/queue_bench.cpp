// The queue store against a real database file: the enqueue rate, and claim_due over a large
// backlog set side by side with SQLite running the same candidate query bare, which shows what
// the claim adds on top of the query itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "vevuvud/config/config.h"
#include "vevuvud/queue/queue_store.h"

namespace {

using vevuvud::queue::NewQueueItem;
using vevuvud::queue::QueueStore;

// Only one row in a hundred is due; the rest are FAILED and waiting out their back-off, which is
// what a backlog looks like while a destination is down.
constexpr std::int64_t due_one_in = 100;

class TempDir {
public:
    TempDir()
    {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto dir = std::filesystem::temp_directory_path() / ("vevuvud-queue-bench-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(dir, error)) {
                m_path = dir;
                return;
            }
        }
        throw std::runtime_error("could not create a temporary directory");
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class Connection {
public:
    explicit Connection(std::filesystem::path const& path)
    {
        if (sqlite3_open_v2(path.string().c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("bench connection: " + message);
        }
        sqlite3_busy_timeout(m_db, 5000);
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() { sqlite3_close(m_db); }

    sqlite3* get() const { return m_db; }

    void exec(char const* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message != nullptr ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(std::string(sql) + ": " + text);
        }
    }

private:
    sqlite3* m_db = nullptr;
};

std::unique_ptr<QueueStore> open_store(std::filesystem::path const& path)
{
    auto store = QueueStore::open(path);
    if (!store)
        throw std::runtime_error(store.error().message());
    return std::move(store.value());
}

// A database file holding `rows` rows, built once per size and shared by the benchmarks of that
// size: filling 100,000 rows takes longer than several measured runs.
struct Backlog {
    TempDir dir;
    std::unique_ptr<QueueStore> store;
    std::unique_ptr<Connection> sql;
};

Backlog& backlog(std::int64_t rows)
{
    static std::map<std::int64_t, Backlog> backlogs;
    auto [it, inserted] = backlogs.try_emplace(rows);
    Backlog& b = it->second;
    if (!inserted)
        return b;

    auto const path = b.dir.path() / "queue.sqlite3";
    b.store = open_store(path); // creates the schema
    b.sql = std::make_unique<Connection>(path);
    b.sql->exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(b.sql->get(),
        "INSERT INTO queue_items (sop_instance_uid, sop_class_uid, staging_path, origin_calling_ae, "
        "origin_called_ae, route_name, dest_key, dest_host, dest_port, dest_ae, resolved_calling_ae, "
        "resolved_called_ae, state, attempts, error, updated_at, first_attempt_at) "
        "VALUES (?1, '1.2.840.10008.5.1.4.1.1.2', '/data/staging/' || ?1 || '.dcm', 'MODALITY', "
        "'DICOM_ROUTER', 'to-pacs', 'PACS@10.0.0.5:104', '10.0.0.5', 104, 'PACS', 'ROUTER_OUT', "
        "'PACS_IN', ?2, ?3, ?4, datetime('now', ?5), datetime('now', ?5))",
        -1, &insert, nullptr);
    for (std::int64_t i = 0; i < rows; ++i) {
        auto const uid = "1.2.826.0.1.3680043.8.498." + std::to_string(i);
        bool const due = i % due_one_in == 0;
        // Spread the update times so the ORDER BY has real work; the waiting rows stay well
        // inside their 60 s back-off (one attempt, 30 s initial).
        auto const offset = "-" + std::to_string(due ? 60 + i % 600 : i % 30) + " seconds";
        sqlite3_bind_text(insert, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, due ? "RECEIVED" : "FAILED", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 3, due ? 0 : 1);
        if (due)
            sqlite3_bind_null(insert, 4);
        else
            sqlite3_bind_text(insert, 4, "association rejected", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, offset.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            throw std::runtime_error(std::string("filling the backlog: ") + sqlite3_errmsg(b.sql->get()));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    b.sql->exec("COMMIT");
    return b;
}

void BM_Enqueue(benchmark::State& state)
{
    TempDir dir;
    auto store = open_store(dir.path() / "queue.sqlite3");
    NewQueueItem item;
    item.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
    item.origin_calling_ae = "MODALITY";
    item.origin_called_ae = "DICOM_ROUTER";
    item.route_name = "to-pacs";
    item.dest_host = "10.0.0.5";
    item.dest_port = 104;
    item.dest_ae = "PACS";
    item.resolved_calling_ae = "ROUTER_OUT";
    item.resolved_called_ae = "PACS_IN";
    std::int64_t next = 0;
    for (auto _ : state) {
        item.sop_instance_uid = "1.2.826.0.1.3680043.8.498." + std::to_string(next++);
        item.staging_path = "/data/staging/" + item.sop_instance_uid + ".dcm";
        auto inserted = store->enqueue(item);
        if (!inserted || !inserted.value()) {
            state.SkipWithError("enqueue failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue);

void BM_ClaimDue(benchmark::State& state)
{
    Backlog& b = backlog(state.range(0));
    vevuvud::config::QueueConfig const config; // back-off 30 s initial, 1800 s maximum
    std::size_t claimed = 0;
    for (auto _ : state) {
        auto due = b.store->claim_due(config);
        if (!due) {
            state.SkipWithError(due.error().message().c_str());
            break;
        }
        claimed = due->size();
        state.PauseTiming();
        // Put the claimed rows back so that every run claims the same ones.
        b.sql->exec("UPDATE queue_items SET state = 'RECEIVED' WHERE state = 'FORWARDING'");
        state.ResumeTiming();
    }
    state.counters["claimed"] = static_cast<double>(claimed);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClaimDue)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The claim's candidate query alone, stepped to its end on a connection of its own.
void BM_BareCandidateSelect(benchmark::State& state)
{
    Backlog& b = backlog(state.range(0));
    Connection reader(b.dir.path() / "queue.sqlite3");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(reader.get(),
        "SELECT id, sop_instance_uid, sop_class_uid, staging_path, origin_calling_ae, origin_called_ae, "
        "route_name, dest_key, dest_host, dest_port, dest_ae, resolved_calling_ae, resolved_called_ae, "
        "state, attempts, error, "
        "(julianday('now') - julianday(updated_at)) * 86400.0 AS elapsed_secs, "
        "(julianday('now') - julianday(COALESCE(first_attempt_at, created_at))) * 86400.0 AS window_secs "
        "FROM queue_items WHERE state = 'RECEIVED' OR state = 'FAILED' ORDER BY updated_at ASC",
        -1, &select, nullptr);
    std::int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(select);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(select);
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareCandidateSelect)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
