/*
 * Tests the router two ways. queue_items_for is checked directly as a mapping from one received
 * object and a config to per-route queue items. run_router is driven end to end by a fixture that
 * feeds a closed channel, runs the router on a thread until it returns, and then reads rows back
 * from a fresh on-disk queue store. Each fixture instance gets its own temp directory, so tests
 * never share a database.
 */
#include "router.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vevuvud::config::AeMode;
using vevuvud::config::ProxyConfig;
using vevuvud::config::Route;
using vevuvud::dicom::ReceivedObject;

namespace {

// Only the name and destination are set; every other field keeps Route's defaults, which tests
// change per case.
Route route(std::string name, std::string host, std::uint16_t port, std::string ae)
{
    Route r;
    r.name = std::move(name);
    r.dest = { std::move(host), port, std::move(ae) };
    return r;
}

// The staging path and SOP instance UID both derive from uid, while the calling and called AE
// titles are fixed; the expectations below rely on those fixed titles.
ReceivedObject object(std::string uid)
{
    return { "/data/staging/" + uid + ".dcm", "MODALITY", "PROXY_AS_CALLED", uid, "1.2.840.10008.5.1.4.1.1.2" };
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest()
    {
        // The process id plus a static counter keep directories distinct across processes and
        // fixtures, and remove_all clears anything left by an earlier run.
        dir = fs::temp_directory_path() / ("vevuvud-router-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // value() throws if the store cannot be opened, so a setup failure ends the test in the
        // constructor.
        store = std::shared_ptr(std::move(vevuvud::queue::QueueStore::open(dir / "queue.db").value()));
    }
    ~RouterTest() override { fs::remove_all(dir); }

    // Runs the router over these objects (with the channel closed after them) to its end.
    void route_all(ProxyConfig config, std::vector<ReceivedObject> objects)
    {
        // All objects are sent before the router thread exists, so the capacity of 64 has to hold
        // every object a test sends.
        auto [tx, rx] = vevuvud::core::make_channel<ReceivedObject>(64);
        for (auto& o : objects)
            ASSERT_TRUE(tx.send(std::move(o)));
        // Dropping the sender closes the channel, which is what lets run_router reach its end and
        // join return.
        tx.reset();
        auto live = std::make_shared<vevuvud::config::LiveConfig>(std::move(config));
        // store and live are captured by reference; the join below happens before either leaves
        // scope.
        std::thread router([&, rx = std::move(rx)]() mutable { vevuvud::service::run_router(std::move(rx), store, live); });
        router.join();
    }

    fs::path dir;
    vevuvud::queue::QueueStoreHandle store;
    static inline int counter = 0;
};

} // namespace

TEST(QueueItemsFor, ResolvesAeTitlesPerModeAndSkipsDisabledRoutes)
{
    ProxyConfig config;
    Route fixed = route("fixed", "10.0.0.1", 104, "ARCHIVE");
    fixed.calling_ae = "ROUTER_OUT";
    Route preserve = route("preserve", "pacs", 11112, "PACS");
    preserve.calling_ae_mode = AeMode::Preserve;
    preserve.called_ae_mode = AeMode::Preserve;
    Route mixed = route("mixed", "viewer", 4242, "VIEWER");
    mixed.calling_ae_mode = AeMode::Preserve;
    Route off = route("off", "x", 1, "X");
    off.enabled = false;
    // The disabled route sits between enabled ones, so the expected list checks that skipping it
    // keeps the others' relative order.
    config.routes = { fixed, off, preserve, mixed };

    auto items = vevuvud::service::queue_items_for(object("1.2.3"), config);
    ASSERT_EQ(items.size(), 3u);
    struct Expect {
        std::string_view route, calling, called, dest_ae;
    };
    // Fixed mode takes calling_ae and the destination AE (ROUTER_OUT, ARCHIVE). Preserve copies
    // the received object's titles (MODALITY, PROXY_AS_CALLED). mixed preserves only calling,
    // giving MODALITY and VIEWER.
    Expect const expected[] = {
        { "fixed", "ROUTER_OUT", "ARCHIVE", "ARCHIVE" },
        { "preserve", "MODALITY", "PROXY_AS_CALLED", "PACS" }, // dest_ae always names the destination
        { "mixed", "MODALITY", "VIEWER", "VIEWER" },
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].route_name, expected[i].route);
        EXPECT_EQ(items[i].resolved_calling_ae, expected[i].calling) << expected[i].route;
        EXPECT_EQ(items[i].resolved_called_ae, expected[i].called) << expected[i].route;
        EXPECT_EQ(items[i].dest_ae, expected[i].dest_ae);
        EXPECT_EQ(items[i].staging_path, "/data/staging/1.2.3.dcm");
        EXPECT_EQ(items[i].origin_calling_ae, "MODALITY");
        EXPECT_EQ(items[i].origin_called_ae, "PROXY_AS_CALLED");
    }
}

TEST_F(RouterTest, EnqueuesPerRouteInOrderDropsDuplicatesAndDrainsBeforeEnding)
{
    ProxyConfig config;
    // "same-dest" shares host, port and AE with "a", and no row names it, so a route to an
    // already-targeted destination adds nothing: three objects over three routes yield four rows.
    config.routes = { route("a", "h1", 104, "A"), route("same-dest", "h1", 104, "A"), route("b", "h2", 105, "B") };
    // The second object repeats the first: every route is a duplicate then.
    route_all(config, { object("1.2.3"), object("1.2.3"), object("1.2.4") });

    auto rows = store->list_recent(100).value();
    // Reversed so rows read in the order the router enqueued them, matching the expected list.
    std::reverse(rows.begin(), rows.end());
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto const& row : rows)
        seen.emplace_back(row.sop_instance_uid, row.route_name);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        { "1.2.3", "a" }, { "1.2.3", "b" }, { "1.2.4", "a" }, { "1.2.4", "b" } }));
}

TEST_F(RouterTest, NoEnabledRouteLeavesNoRow)
{
    ProxyConfig config;
    Route off = route("off", "h", 1, "X");
    off.enabled = false;
    config.routes = { off };
    route_all(config, { object("1.2.5") });
    EXPECT_TRUE(store->list_recent(10).value().empty());
}
