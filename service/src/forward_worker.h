#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "vevuvud/config/config.h"
#include "vevuvud/config/live_config.h"
#include "vevuvud/core/shutdown_signal.h"
#include "vevuvud/dicom/scu.h"
#include "vevuvud/queue/queue_store.h"

namespace vevuvud::service {

// How one object is sent; the real one is dicom::forward_file.
using ForwardFunction = std::function<std::expected<dicom::StoreConfirmation, dicom::ScuError>(dicom::ForwardRequest const&)>;

// The forward worker's state between passes: the store, how to send, and when maintenance ran last.
class ForwardWorker {
public:
    ForwardWorker(queue::QueueStoreHandle store, ForwardFunction forward);

    // One pass: expire rows whose retry window has closed, claim every due row and send the
    // claimed rows one after another, recording each outcome and deleting a staged file once
    // every route of its object is forwarded.
    void run_pass(config::QueueConfig const& config);

    // After a pass: purge old finished rows and compact the database, when the interval since
    // the last run has passed.
    void maintain(config::QueueConfig const& config);

private:
    void forward_one(queue::QueueItem const& item, config::QueueConfig const& config);
    void delete_staged_file_if_done(queue::QueueItem const& item, config::QueueConfig const& config);

    queue::QueueStoreHandle m_store;
    ForwardFunction m_forward;
    std::chrono::steady_clock::time_point m_last_maintenance;
};

// The worker task: a pass at start and then every poll_interval_secs (read once; 0 means 1),
// missed ticks caught up back to back, maintenance after each pass. The shutdown signal is looked
// at only between passes, so a pass always finishes.
void run_forward_worker(queue::QueueStoreHandle store, config::LiveConfigHandle live_config,
    core::ShutdownSignalHandle shutdown, ForwardFunction forward = dicom::forward_file);

} // namespace vevuvud::service
