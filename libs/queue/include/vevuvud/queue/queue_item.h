#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vevuvud::queue {

// Delivery state of one queue row, in the order the rows move through them. The column text is
// the upper-case word from to_string().
enum class QueueState {
    Received,        // waiting for its first (or a renewed) attempt
    Forwarding,      // claimed by the forward worker, attempt in progress
    Forwarded,       // the destination confirmed the C-STORE (terminal)
    SentUnconfirmed, // data set sent, response not confirmed; never retried on its own (terminal)
    Failed,          // last attempt failed; retried with back-off inside the retry window
    Expired,         // failed and the retry window has passed (terminal)
};

std::string_view to_string(QueueState state);
std::optional<QueueState> queue_state_from_string(std::string_view text);

// "{ae}@{host}:{port}": identifies a destination; one SOP instance is queued once per key.
std::string dest_key(std::string_view ae_title, std::string_view host, std::uint16_t port);

// What the router hands to enqueue(): the store derives dest_key and the columns take defaults.
struct NewQueueItem {
    std::string sop_instance_uid;
    std::string sop_class_uid;
    std::string staging_path;
    std::string origin_calling_ae;
    std::string origin_called_ae;
    std::string route_name;
    std::string dest_host;
    std::uint16_t dest_port = 0;
    std::string dest_ae;
    std::string resolved_calling_ae;
    std::string resolved_called_ae;
};

// One row as read back. The time columns stay inside the store's SQL.
struct QueueItem {
    std::int64_t id = 0;
    std::string sop_instance_uid;
    std::string sop_class_uid;
    std::string staging_path;
    std::string origin_calling_ae;
    std::string origin_called_ae;
    std::string route_name;
    std::string dest_key;
    std::string dest_host;
    std::uint16_t dest_port = 0; // truncated to 16 bits when read
    std::string dest_ae;
    std::string resolved_calling_ae;
    std::string resolved_called_ae;
    QueueState state = QueueState::Received; // an unknown column text reads as Received
    std::uint32_t attempts = 0;              // truncated to 32 bits when read
    std::optional<std::string> error;

    bool operator==(QueueItem const&) const = default;
};

} // namespace vevuvud::queue
