/*
 * Converts queue states to and from the text stored in the state column through one shared table.
 * Also builds the destination key that, together with the SOP instance, makes a queue row unique.
 */
#include "vevuvud/queue/queue_item.h"

#include <array>
#include <utility>

namespace vevuvud::queue {

namespace {

constexpr std::array<std::pair<QueueState, std::string_view>, 6> state_texts = { {
    { QueueState::Received, "RECEIVED" },
    { QueueState::Forwarding, "FORWARDING" },
    { QueueState::Forwarded, "FORWARDED" },
    { QueueState::SentUnconfirmed, "SENT_UNCONFIRMED" },
    { QueueState::Failed, "FAILED" },
    { QueueState::Expired, "EXPIRED" },
} };

} // namespace

std::string_view to_string(QueueState state)
{
    for (auto const& [candidate, text] : state_texts) {
        if (candidate == state)
            return text;
    }
    // A value missing from the table falls back to the RECEIVED text instead of failing.
    return "RECEIVED";
}

std::optional<QueueState> queue_state_from_string(std::string_view text)
{
    for (auto const& [state, candidate] : state_texts) {
        if (candidate == text)
            return state;
    }
    return std::nullopt;
}

std::string dest_key(std::string_view ae_title, std::string_view host, std::uint16_t port)
{
    std::string key;
    // Seven covers the '@' and ':' separators plus up to five port digits, so the reservation is
    // exact for the widest port.
    key.reserve(ae_title.size() + host.size() + 7);
    // For example, ae "STORE", host "pacs" and port 104 give "STORE@pacs:104".
    key.append(ae_title).append("@").append(host).append(":").append(std::to_string(port));
    return key;
}

} // namespace vevuvud::queue
