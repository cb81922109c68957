#pragma once

#include <vector>

#include "vevuvud/config/config.h"
#include "vevuvud/config/live_config.h"
#include "vevuvud/dicom/received_object.h"
#include "vevuvud/queue/queue_item.h"
#include "vevuvud/queue/queue_store.h"

namespace vevuvud::service {

// One queue row per enabled route, in route order, with the AE titles the forwarded association
// will use: "fixed" takes the route's calling AE and the destination's AE title, "preserve" the
// titles the sender used.
std::vector<queue::NewQueueItem> queue_items_for(dicom::ReceivedObject const& object, config::ProxyConfig const& config);

// The router task: takes each received object from the hand-off channel, reads the live routes
// and enqueues one row per enabled route. Ends once every sender is gone and the channel is
// drained. Never deletes a staged file.
void run_router(dicom::HandoffReceiver handoff, queue::QueueStoreHandle store, config::LiveConfigHandle live_config);

} // namespace vevuvud::service
