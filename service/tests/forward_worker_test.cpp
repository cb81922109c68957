/*
 * Exercises ForwardWorker against a real queue database in a temporary directory, with the DICOM
 * sender replaced by a lambda that picks each outcome. The fixture stages a file with one row per
 * destination, reads rows back keyed by uid and destination, and searches the in-memory log ring
 * for exact lines. It also runs raw SQL on the database file to age timestamps, so tests can move
 * items past back-off, retry windows and purge ages without waiting. The tests cover the state
 * each outcome leads to, when staged files are deleted, expiry, maintenance, and the worker task's
 * start and stop.
 */
#include "forward_worker.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vevuvud/core/logger.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vevuvud::dicom::ForwardRequest;
using vevuvud::dicom::ScuError;
using vevuvud::dicom::StoreConfirmation;
using vevuvud::queue::QueueState;

namespace {

using ForwardResult = std::expected<StoreConfirmation, ScuError>;

class ForwardWorkerTest : public ::testing::Test {
protected:
    ForwardWorkerTest()
    {
        // The process id plus a per-fixture counter keeps directories apart across test processes
        // and across tests in one run; anything left over from an earlier run is removed first.
        dir = fs::temp_directory_path() / ("vevuvud-worker-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir / "staging");
        store = std::shared_ptr(std::move(vevuvud::queue::QueueStore::open(dir / "queue.db").value()));
        ring = std::make_shared<vevuvud::core::LogRing>();
        // Logging goes to the ring at debug level so the tests can assert on exact log lines, the
        // debug ones included.
        guard.emplace(std::move(vevuvud::log::install_logger({ .log_dir = dir / "logs",
                                                                 .filter = *vevuvud::log::LogFilter::parse("debug"),
                                                                 .console_colours = false,
                                                                 .ring = ring })
                                    .value()));
    }
    ~ForwardWorkerTest() override
    {
        // The log guard and the store are released before the directory is removed, so the log
        // file and the database are closed first.
        guard.reset();
        store.reset();
        fs::remove_all(dir);
    }

    // A staged file and one queue row per destination for it.
    fs::path stage(std::string const& uid, std::vector<std::string> const& dests)
    {
        fs::path path = dir / "staging" / (uid + ".dcm");
        std::ofstream(path) << "staged";
        for (auto const& dest : dests) {
            vevuvud::queue::NewQueueItem item{ uid, "1.2.840.10008.5.1.4.1.1.7", path.string(), "MOD", "DICOM_ROUTER",
                "route-" + dest, "127.0.0.1", 104, dest, "DICOM_ROUTER", dest };
            EXPECT_TRUE(store->enqueue(item).value());
        }
        return path;
    }

    std::map<std::string, std::tuple<QueueState, std::uint32_t, std::optional<std::string>>> rows()
    {
        std::map<std::string, std::tuple<QueueState, std::uint32_t, std::optional<std::string>>> out;
        auto const items = store->list_recent(1000).value();
        for (auto const& item : items)
            out[item.sop_instance_uid + "/" + item.dest_ae] = { item.state, item.attempts, item.error };
        return out;
    }

    bool logged(std::string_view text)
    {
        for (auto const& line : ring->snapshot())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    void exec(std::string const& sql)
    {
        sqlite3* db = nullptr;
        // A separate connection to the same file; its committed update is what the store reads on
        // its next query.
        ASSERT_EQ(sqlite3_open((dir / "queue.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    fs::path dir;
    vevuvud::queue::QueueStoreHandle store;
    vevuvud::core::LogRingHandle ring;
    std::optional<vevuvud::log::LogGuard> guard;
    static inline int counter = 0;
};

} // namespace

TEST_F(ForwardWorkerTest, EachOutcomeLeadsToItsStateAndTheFileGoesWithTheLastRoute)
{
    auto shared = stage("1.1", { "A", "B" });     // both routes succeed, one with a warning
    auto unconfirmed = stage("2.2", { "A" });
    auto failed = stage("3.3", { "A" });
    auto crashed = stage("4.4", { "A" });

    std::vector<ForwardRequest> seen;
    // The outcome is chosen by file stem: 1.1 succeeds (0xB000 with a comment for B), 2.2 fails
    // after sending, 3.3 gets a failure status, and 4.4 throws, which the worker has to record
    // rather than let escape.
    vevuvud::service::ForwardWorker worker(store, [&](ForwardRequest const& request) -> ForwardResult {
        seen.push_back(request);
        std::string uid = request.staging_path.stem().string();
        if (uid == "1.1")
            return StoreConfirmation{ static_cast<std::uint16_t>(request.called_ae == "B" ? 0xB000 : 0x0000), request.called_ae == "B" ? "coerced" : "" };
        if (uid == "2.2")
            return std::unexpected(ScuError::unconfirmed("failed to receive C-STORE-RSP: read timed out"));
        if (uid == "3.3")
            return std::unexpected(ScuError::store_status(0xA700, "Out of resources"));
        throw std::runtime_error("forwarder blew up");
    });
    vevuvud::config::QueueConfig config;
    worker.run_pass(config);

    // Five sends in all: two for 1.1 and one each for the other three uids.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].calling_ae, "DICOM_ROUTER");
    EXPECT_EQ(seen[0].host, "127.0.0.1");
    EXPECT_EQ(seen[0].port, 104);

    auto r = rows();
    EXPECT_EQ(std::get<0>(r["1.1/A"]), QueueState::Forwarded);
    EXPECT_EQ(std::get<0>(r["1.1/B"]), QueueState::Forwarded) << "a warning status means stored";
    // An unconfirmed send stays at zero attempts, while a failure status or a thrown exception
    // each count one attempt; the thrown message is recorded as a task join error.
    EXPECT_EQ(r["2.2/A"], std::make_tuple(QueueState::SentUnconfirmed, 0u,
                              std::optional<std::string>("C-STORE dataset sent but response not confirmed: failed to receive C-STORE-RSP: read timed out")));
    EXPECT_EQ(r["3.3/A"], std::make_tuple(QueueState::Failed, 1u,
                              std::optional<std::string>("C-STORE failed with status 0xA700 \u2014 Out of resources")));
    EXPECT_EQ(r["4.4/A"], std::make_tuple(QueueState::Failed, 1u, std::optional<std::string>("task join error: task panicked: forwarder blew up")));

    EXPECT_FALSE(fs::exists(shared)) << "every route forwarded: the file goes";
    EXPECT_TRUE(fs::exists(unconfirmed));
    EXPECT_TRUE(fs::exists(failed));
    EXPECT_TRUE(logged("WARN vevuvud::run: Forwarded with a warning status route=route-B dest=B@127.0.0.1:104 status=0xB000 comment=coerced"));
    EXPECT_TRUE(logged("INFO vevuvud::run: All routes forwarded; deleted staged file sop=1.1"));
    EXPECT_TRUE(logged("WARN vevuvud::run: Sent but unconfirmed \u2014 not retrying (would duplicate); keeping staged file route=route-A dest=A@127.0.0.1:104 error=C-STORE dataset sent"));
    EXPECT_TRUE(logged("WARN vevuvud::run: Forward failed; will retry within the window route=route-A dest=A@127.0.0.1:104 attempts=0 error=C-STORE failed with status 0xA700"));

    // Nothing is due now: the failures wait out their back-off, the unconfirmed row for ever.
    seen.clear();
    worker.run_pass(config);
    EXPECT_TRUE(seen.empty());
}

TEST_F(ForwardWorkerTest, FileStaysUntilItsLastRouteAndWhenDeletionIsOff)
{
    auto path = stage("5.5", { "A", "B" });
    vevuvud::config::QueueConfig config;
    bool b_up = false;
    vevuvud::service::ForwardWorker worker(store, [&](ForwardRequest const& request) -> ForwardResult {
        if (request.called_ae == "B" && !b_up)
            return std::unexpected(ScuError::connect("127.0.0.1", 104, "Connection refused"));
        return StoreConfirmation{};
    });
    // On the first pass A delivers and B is refused, so one route is still open and the file has
    // to stay.
    worker.run_pass(config);
    EXPECT_TRUE(fs::exists(path)) << "route B has not delivered yet";

    b_up = true;
    // Moving the failed row's updated_at back an hour ends its back-off, so the next pass retries
    // B, which now succeeds and closes the last route.
    exec("UPDATE queue_items SET updated_at = datetime('now', '-1 hour') WHERE state = 'FAILED'");
    worker.run_pass(config);
    EXPECT_FALSE(fs::exists(path));

    auto kept = stage("6.6", { "A" });
    // run_pass takes the config on each call, so turning deletion off applies to this pass without
    // rebuilding the worker.
    config.delete_after_forward = false;
    worker.run_pass(config);
    EXPECT_EQ(std::get<0>(rows()["6.6/A"]), QueueState::Forwarded);
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(ForwardWorkerTest, ExpiryComesBeforeTheClaimAndMaintenancePurgesOldFinishedRows)
{
    stage("7.7", { "A" });
    stage("8.8", { "A" });
    int sends = 0;
    vevuvud::service::ForwardWorker worker(store, [&](ForwardRequest const&) -> ForwardResult {
        ++sends;
        return std::unexpected(ScuError::connect("127.0.0.1", 104, "Connection refused"));
    });
    vevuvud::config::QueueConfig config;
    // A zero interval lets maintenance run on every call, which the later maintain calls rely on.
    config.maintenance_interval_secs = 0;
    worker.run_pass(config);
    // Both rows fail their first send and enter back-off.
    ASSERT_EQ(sends, 2);

    // 7.7's window closed long ago and its back-off is over: it must expire, not be sent.
    exec("UPDATE queue_items SET first_attempt_at = datetime('now', '-2 days'), updated_at = datetime('now', '-1 hour') "
         "WHERE sop_instance_uid = '7.7'");
    worker.run_pass(config);
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(std::get<0>(rows()["7.7/A"]), QueueState::Expired);
    EXPECT_TRUE(logged("INFO vevuvud::run: Expired items past the retry window count=1"));

    // A finish time eight days back is old enough for maintenance to purge the expired row; the
    // second maintain call is then checked for the checkpoint line.
    exec("UPDATE queue_items SET finished_at = datetime('now', '-8 days') WHERE sop_instance_uid = '7.7'");
    worker.maintain(config);
    EXPECT_EQ(rows().count("7.7/A"), 0u);
    EXPECT_TRUE(logged("INFO vevuvud::run: DB maintenance: purged old terminal items purged=1"));
    worker.maintain(config);
    EXPECT_TRUE(logged("DEBUG vevuvud::run: DB maintenance: checkpoint done"));

    // With an hour's interval, a maintain call right after the last one must log nothing at all,
    // so the ring's size is compared instead of looking for a line.
    config.maintenance_interval_secs = 3600;
    auto before = ring->snapshot().size();
    worker.maintain(config);
    EXPECT_EQ(ring->snapshot().size(), before) << "maintenance ran before its interval";
}

TEST_F(ForwardWorkerTest, TaskPassesAtOnceAndStopsWhenSignalled)
{
    stage("9.9", { "A" });
    vevuvud::config::ProxyConfig proxy_config;
    proxy_config.queue.poll_interval_secs = 3600; // only the immediate first tick can send
    auto live = std::make_shared<vevuvud::config::LiveConfig>(proxy_config);
    auto shutdown = std::make_shared<vevuvud::core::ShutdownSignal>();
    std::promise<void> sent;
    // The worker runs on its own thread; the sender sets the promise so the test can wait for the
    // first pass without polling.
    auto task = std::async(std::launch::async, [&] {
        vevuvud::service::run_forward_worker(store, live, shutdown, [&](ForwardRequest const&) -> ForwardResult {
            sent.set_value();
            return StoreConfirmation{};
        });
    });
    // The ten-second limit turns a worker that never passes or never stops into a failed assertion
    // instead of a hung test.
    ASSERT_EQ(sent.get_future().wait_for(10s), std::future_status::ready) << "no pass at start";
    // Setting the shared signal has to end the worker's wait long before the hour-long poll
    // interval would.
    shutdown->set();
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready) << "worker did not stop";
    EXPECT_TRUE(logged("DEBUG vevuvud::run: Forward worker stopped"));
}
