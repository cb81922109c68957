/*
 * Brings the proxy up and down in one call: resolves the data directory, makes sure its staging
 * subdirectory exists, then opens and recovers the queue database. It then starts four tasks that
 * share the queue store, the live configuration and one shutdown signal. Received objects pass
 * from the listener through a bounded hand-off channel to the router, which enqueues rows for the
 * forward worker, while the control plane reads the same store and configuration. Every error
 * return happens before any task starts.
 */
#include "run.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "vevuvud/config/live_config.h"
#include "vevuvud/control/control.h"
#include "vevuvud/core/bounded_channel.h"
#include "vevuvud/core/log.h"
#include "vevuvud/core/shutdown_signal.h"
#include "vevuvud/core/staging.h"
#include "vevuvud/core/task.h"
#include "vevuvud/dicom/dicom_init.h"
#include "vevuvud/dicom/scp.h"
#include "vevuvud/queue/queue_store.h"

#include "forward_worker.h"
#include "router.h"

namespace vevuvud::service {

namespace {

constexpr char const* TARGET = "vevuvud::run";
constexpr std::size_t HANDOFF_CAPACITY = 64;

} // namespace

std::expected<void, Error> run(config::ProxyConfig config, std::filesystem::path const& config_path,
    core::LogRingHandle log_ring, StopWait const& stop)
{
    namespace fs = std::filesystem;

    fs::path data_dir = config::resolve_data_dir(config, config_path);

    fs::path staging_dir = data_dir / "staging";
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing; the is_directory
    // check that follows still covers a path that exists but is not a directory.
    fs::create_directories(staging_dir, ec);
    if (ec)
        return std::unexpected(Error{ fmt::format("failed to create staging directory {}", staging_dir.string()), { ec.message() } });
    if (!fs::is_directory(staging_dir, ec))
        return std::unexpected(Error{ fmt::format("failed to create staging directory {}", staging_dir.string()),
            { "a file of that name is in the way" } });

    fs::path db_path = data_dir / "queue.db";
    auto opened = queue::QueueStore::open(db_path);
    if (!opened)
        return std::unexpected(Error{ fmt::format("failed to open queue database {}", db_path.string()), { opened.error().message() } });
    queue::QueueStoreHandle store = std::move(*opened);

    // Rows left in flight by an earlier run go back to the queue here, before the forward worker
    // exists, so the worker's first passes can pick them up again.
    auto requeued = store->requeue_in_flight();
    if (!requeued)
        return std::unexpected(Error{ "failed to re-queue in-flight items", { requeued.error().message() } });
    if (*requeued > 0)
        log::info(TARGET, "Recovery: re-queued in-flight items from a prior run", { log::field("count", *requeued) });

    // Half-written files of transfers that were never acknowledged: the sender still holds them
    // and will send them again, so they are only clutter.
    if (auto removed = core::remove_staging_leftovers(staging_dir); removed > 0)
        log::info(TARGET, "Removed unfinished staging files from a prior run", { log::field("count", removed) });

    log::info(TARGET, "Queue ready", { log::field("data_dir", data_dir), log::field("db", db_path) });

    // Copied out before config is moved into the shared live configuration below; the listener and
    // the control plane keep these start-up values, and the route count feeds only the start-up
    // log line.
    config::ScpConfig const scp = config.scp;
    config::ControlConfig const control = config.control;
    auto const enabled_routes = std::ranges::count_if(config.routes, [](auto const& route) { return route.enabled; });

    auto live_config = std::make_shared<config::LiveConfig>(std::move(config));
    auto shutdown = std::make_shared<core::ShutdownSignal>();
    auto [handoff_tx, handoff_rx] = core::make_channel<dicom::ReceivedObject>(HANDOFF_CAPACITY);

    // The toolkit's process-wide set-up must happen before any DICOM thread exists.
    dicom::initialize_dicom();

    // The tasks, started in this order and stopped in the order further below.
    core::Task listener([scp, staging_dir, tx = std::move(handoff_tx), shutdown]() mutable {
        auto result = dicom::run_scp(scp, staging_dir, std::move(tx), shutdown);
        // Nobody else would ever hear of a listener that could not start: say so now.
        if (!result)
            log::error(TARGET, "DICOM SCP failed", { log::field("error", result.error().message()) });
    });
    // The router gets the receiving end but not the shutdown signal; it stops only when the
    // channel closes and is empty.
    core::Task router([rx = std::move(handoff_rx), store, live_config]() mutable {
        run_router(std::move(rx), store, live_config);
    });
    core::Task worker([store, live_config, shutdown] { run_forward_worker(store, live_config, shutdown); });
    core::Task control_plane([config_path, store, live_config, log_ring, control, shutdown] {
        auto result = control::serve({ config_path, store, live_config, log_ring }, control, shutdown);
        if (!result)
            log::error(TARGET, "Control plane failed", { log::field("error", result.error()) });
    });

    log::info(TARGET, "Vevuvud running (F3\u2013F6 \u2014 routing, store-and-forward, control-plane)",
        { log::field("scp", fmt::format("{}:{}", scp.bind_addr, scp.port)), log::field("routes", enabled_routes),
            log::field("control", fmt::format("{}:{}", control.bind, control.port)) });

    // Nothing below runs until the mode's stop wait returns; from this point the routine returns
    // success whatever the joins report.
    stop();

    log::info(TARGET, "Shutdown signal received; stopping Vevuvud");
    shutdown->set();

    // The listener is joined first so that no new objects reach the channel while the other tasks
    // wind down; only its join error is logged.
    if (auto joined = listener.join(); !joined)
        log::warn(TARGET, "SCP task join error", { log::field("error", joined.error()) });
    (void)worker.join();
    (void)control_plane.join();
    // Ends once the listener and every association have let go of the channel and it is drained.
    (void)router.join();
    return {};
}

} // namespace vevuvud::service
