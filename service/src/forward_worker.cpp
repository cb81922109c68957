/*
 * Drains the forward queue: run_forward_worker loops on a tick, and each pass expires rows past
 * their retry window, claims due rows and sends each through the forward function, recording its
 * outcome in the store. Every store call and every send is wrapped, so an exception is logged and
 * the loop goes on. A staged file is removed once every route of its object is forwarded, and the
 * database is purged and compacted at most once per maintenance interval.
 */
#include "forward_worker.h"

#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vevuvud/core/log.h"

namespace vevuvud::service {

namespace {

constexpr char const* TARGET = "vevuvud::run";

std::string panic_text(std::exception const& error)
{
    return std::string("task panicked: ") + error.what();
}

// Runs a queue operation; an exception escaping it (the store is poisoned by then) is reported
// with panic_message instead of taking the worker down. Returns nullopt when it threw.
template<typename Fn>
auto guarded(Fn&& fn, char const* panic_message) -> std::optional<decltype(fn())>
{
    // The result is wrapped twice: nullopt means fn threw, otherwise it is fn's own expected,
    // which callers still check for an error.
    try {
        return fn();
    } catch (std::exception const& error) {
        log::error(TARGET, panic_message, { log::field("error", panic_text(error)) });
        return std::nullopt;
    }
}

} // namespace

ForwardWorker::ForwardWorker(queue::QueueStoreHandle store, ForwardFunction forward)
    : m_store(std::move(store))
    , m_forward(std::move(forward))
    , m_last_maintenance(std::chrono::steady_clock::now())
{
}

void ForwardWorker::run_pass(config::QueueConfig const& config)
{
    // Expire first: a row whose window has just closed must not be claimed in this pass.
    if (auto expired = guarded([&] { return m_store->expire_over_window(config.retry_window_secs); }, "expire task panicked")) {
        if (!*expired)
            log::error(TARGET, "expire_over_window failed", { log::field("error", expired->error().message()) });
        else if (**expired > 0)
            log::info(TARGET, "Expired items past the retry window", { log::field("count", **expired) });
    }

    auto claimed = guarded([&] { return m_store->claim_due(config); }, "claim_due task panicked");
    if (!claimed)
        return;
    if (!*claimed) {
        log::error(TARGET, "claim_due failed", { log::field("error", claimed->error().message()) });
        return;
    }
    for (auto const& item : **claimed)
        forward_one(item, config);
}

void ForwardWorker::forward_one(queue::QueueItem const& item, config::QueueConfig const& config)
{
    dicom::ForwardRequest request{ item.staging_path, item.resolved_calling_ae, item.dest_host, item.dest_port, item.resolved_called_ae };
    // The placeholder is always overwritten, either by m_forward's result or, when the send
    // throws, by the exception text in the same ScuError form.
    std::expected<dicom::StoreConfirmation, dicom::ScuError> result = std::unexpected(dicom::ScuError::join("not run"));
    try {
        result = m_forward(request);
    } catch (std::exception const& error) {
        result = std::unexpected(dicom::ScuError::join(panic_text(error)));
    }

    // Used for all three outcomes: a thrown mark is logged by guarded, a returned error is logged
    // here under the same message, and neither stops the remaining rows.
    auto report_mark = [&](auto&& mark, char const* failed_message) {
        auto marked = guarded(mark, failed_message);
        if (marked && !*marked)
            log::error(TARGET, failed_message, { log::field("error", marked->error().message()) });
    };

    switch (dicom::classify(result)) {
    case dicom::ForwardOutcome::Forwarded:
        // A nonzero status with a Forwarded outcome is logged as a warning but still marked
        // forwarded; status 7, for example, is shown as "0x0007".
        if (result->status != 0x0000) {
            log::warn(TARGET, "Forwarded with a warning status",
                { log::field("route", item.route_name), log::field("dest", item.dest_key),
                    log::field("status", fmt::format("0x{:04X}", result->status)), log::field("comment", result->error_comment) });
        }
        log::info(TARGET, "Forwarded", { log::field("route", item.route_name), log::field("dest", item.dest_key) });
        report_mark([&] { return m_store->mark_forwarded(item.id); }, "mark_forwarded failed");
        delete_staged_file_if_done(item, config);
        break;
    // The row goes to mark_unconfirmed, not mark_failed, and delete_staged_file_if_done is not
    // called, so the staged file stays.
    case dicom::ForwardOutcome::SentUnconfirmed:
        log::warn(TARGET, "Sent but unconfirmed \u2014 not retrying (would duplicate); keeping staged file",
            { log::field("route", item.route_name), log::field("dest", item.dest_key), log::field("error", result.error().message()) });
        report_mark([&] { return m_store->mark_unconfirmed(item.id, result.error().message()); }, "mark_unconfirmed failed");
        break;
    case dicom::ForwardOutcome::Failed:
        log::warn(TARGET, "Forward failed; will retry within the window",
            { log::field("route", item.route_name), log::field("dest", item.dest_key), log::field("attempts", item.attempts),
                log::field("error", result.error().message()) });
        report_mark([&] { return m_store->mark_failed(item.id, result.error().message()); }, "mark_failed failed");
        break;
    }
}

void ForwardWorker::delete_staged_file_if_done(queue::QueueItem const& item, config::QueueConfig const& config)
{
    if (!config.delete_after_forward)
        return;
    // The check covers the whole object, because queue_items_for gives every route's row the same
    // staged file.
    auto done = guarded([&] { return m_store->sop_fully_forwarded(item.sop_instance_uid); }, "sop_fully_forwarded check failed");
    if (!done)
        return;
    if (!*done) {
        log::error(TARGET, "sop_fully_forwarded check failed", { log::field("error", done->error().message()) });
        return;
    }
    if (!**done)
        return;
    std::error_code ec;
    // remove returns false without an error code when the file is already gone; the reason then
    // reads "No such file or directory" and, like a real failure, is logged only at debug level.
    if (std::filesystem::remove(item.staging_path, ec) && !ec) {
        log::info(TARGET, "All routes forwarded; deleted staged file", { log::field("sop", item.sop_instance_uid) });
    } else {
        std::string reason = ec ? ec.message() : std::string("No such file or directory");
        log::debug(TARGET, "Could not delete staged file", { log::field("path", item.staging_path), log::field("error", reason) });
    }
}

void ForwardWorker::maintain(config::QueueConfig const& config)
{
    auto const now = std::chrono::steady_clock::now();
    auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_last_maintenance).count();
    // Elapsed time is truncated to whole seconds: with an interval of 3600, 3599.9 seconds gives
    // 3599, so maintenance waits for a later pass.
    if (static_cast<std::uint64_t>(elapsed) < config.maintenance_interval_secs)
        return;

    auto outcome = guarded(
        [&]() -> std::expected<std::uint64_t, queue::QueueError> {
            // Purge runs before the checkpoint; a purge error skips the checkpoint, and a
            // checkpoint error replaces the purge count, so the caller sees a single result.
            auto purged = m_store->purge_finished_older_than(config.retention_secs);
            if (!purged)
                return purged;
            if (auto checkpoint = m_store->checkpoint_and_vacuum(); !checkpoint)
                return std::unexpected(checkpoint.error());
            return purged;
        },
        "DB maintenance task panicked");
    if (outcome) {
        if (!*outcome)
            log::error(TARGET, "DB maintenance failed", { log::field("error", outcome->error().message()) });
        else if (**outcome > 0)
            log::info(TARGET, "DB maintenance: purged old terminal items", { log::field("purged", **outcome) });
        else
            log::debug(TARGET, "DB maintenance: checkpoint done");
    }
    // Reset even after a failure or an exception, so failing maintenance is tried again one
    // interval later rather than on every pass.
    m_last_maintenance = std::chrono::steady_clock::now();
}

void run_forward_worker(queue::QueueStoreHandle store, config::LiveConfigHandle live_config,
    core::ShutdownSignalHandle shutdown, ForwardFunction forward)
{
    // Read once, so a reload that changes poll_interval_secs leaves this loop's period as it is,
    // while the other queue settings are read again on each pass.
    auto const period = std::chrono::seconds(std::max<std::uint64_t>(1, live_config->queue().poll_interval_secs));
    ForwardWorker worker(std::move(store), std::move(forward));
    // Starting at now gives a pass at once. Example: with a period of 10 and a pass running from
    // t10 to t35, next_tick is t20 and then t30, both already past, so two passes follow back to
    // back and the loop then waits for t40.
    auto next_tick = std::chrono::steady_clock::now();
    // The shutdown flag is looked at before the ticker, and only between passes.
    while (!shutdown->wait_until(next_tick)) {
        // A late pass makes the missed ticks come back to back until the schedule is caught up.
        next_tick += period;
        // A copy taken per pass, so a reload during the pass does not change the settings that
        // pass uses.
        config::QueueConfig const config = live_config->queue();
        worker.run_pass(config);
        worker.maintain(config);
    }
    log::debug(TARGET, "Forward worker stopped");
}

} // namespace vevuvud::service
