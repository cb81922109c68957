/*
 * Turns each received object into one queue row per enabled route and hands the rows to the store,
 * in a loop that lasts until the receiver's handoff channel closes. The route list comes from a
 * fresh config snapshot for every object. When every row turns out to be a duplicate and staged
 * files are deleted after forwarding, a new staged copy of an object already forwarded everywhere
 * is removed.
 */
#include "router.h"

#include <exception>
#include <filesystem>

#include "vevuvud/core/log.h"
#include "vevuvud/support/text.h"

namespace vevuvud::service {

namespace {

constexpr char const* TARGET = "vevuvud::run";

// The receiver stages an object again when it arrives once more after its earlier copy was
// forwarded everywhere and deleted. Every route already holds it, so no row points at the new
// copy and nothing would ever remove it: drop it, as the last forward dropped the first copy.
void drop_copy_of_forwarded_object(dicom::ReceivedObject const& object, queue::QueueStore& store)
{
    // A store error or an exception leaves the file in place; the copy is deleted only on a
    // definite yes, so it is never lost while its status is unknown.
    try {
        auto done = store.sop_fully_forwarded(object.sop_instance_uid);
        if (!done || !*done)
            return;
    } catch (std::exception const&) {
        return;
    }
    std::error_code ec;
    // A failed remove is not logged and the file stays.
    if (std::filesystem::remove(object.staging_path, ec))
        log::info(TARGET, "Already forwarded on every route; deleted the new staged copy", { log::field("sop", object.sop_instance_uid) });
}

} // namespace

std::vector<queue::NewQueueItem> queue_items_for(dicom::ReceivedObject const& object, config::ProxyConfig const& config)
{
    // Converted once for all rows; invalid UTF-8 bytes in the path become U+FFFD, so the stored
    // text can differ from the bytes of the path on disk.
    std::string const staging_path = to_valid_utf8(object.staging_path.string());
    std::vector<queue::NewQueueItem> items;
    for (config::Route const& route : config.routes) {
        if (!route.enabled)
            continue;
        queue::NewQueueItem item;
        item.sop_instance_uid = object.sop_instance_uid;
        item.sop_class_uid = object.sop_class_uid;
        item.staging_path = staging_path;
        item.origin_calling_ae = object.calling_ae;
        item.origin_called_ae = object.called_ae;
        item.route_name = route.name;
        item.dest_host = route.dest.host;
        item.dest_port = route.dest.port;
        item.dest_ae = route.dest.ae_title;
        // In Fixed mode the route supplies the AE titles, the calling one from route.calling_ae
        // and the called one from the destination's AE title; otherwise the titles the object
        // arrived with are passed through.
        item.resolved_calling_ae = route.calling_ae_mode == config::AeMode::Fixed ? route.calling_ae : object.calling_ae;
        item.resolved_called_ae = route.called_ae_mode == config::AeMode::Fixed ? route.dest.ae_title : object.called_ae;
        items.push_back(std::move(item));
    }
    return items;
}

void run_router(dicom::HandoffReceiver handoff, queue::QueueStoreHandle store, config::LiveConfigHandle live_config)
{
    // The loop ends when recv yields an empty value.
    while (auto object = handoff.recv()) {
        // Routes changed by a reload apply from the next object on.
        config::ProxyConfig const config = live_config->snapshot();
        auto items = queue_items_for(*object, config);
        if (items.empty()) {
            log::warn(TARGET, "Received object but no enabled routes; leaving it staged", { log::field("sop", object->sop_instance_uid) });
            continue;
        }
        // Stays true only if every enqueue returned a value and that value was false (already
        // queued); any error or exception clears it, so the copy is kept. Example: with two
        // routes, one row inserted and one deduplicated gives false.
        bool all_duplicates = true;
        for (auto const& item : items) {
            std::string const dest = queue::dest_key(item.dest_ae, item.dest_host, item.dest_port);
            try {
                auto inserted = store->enqueue(item);
                all_duplicates = all_duplicates && inserted && !*inserted;
                if (!inserted)
                    log::error(TARGET, "Enqueue failed",
                        { log::field("route", item.route_name), log::field("dest", dest), log::field("error", inserted.error().message()) });
                else if (*inserted)
                    log::debug(TARGET, "Enqueued", { log::field("route", item.route_name), log::field("dest", dest) });
                else
                    log::debug(TARGET, "Already queued (dedup)", { log::field("route", item.route_name), log::field("dest", dest) });
            } catch (std::exception const& error) {
                log::error(TARGET, "Enqueue task panicked",
                    { log::field("route", item.route_name), log::field("dest", dest),
                        log::field("error", std::string("task panicked: ") + error.what()) });
                all_duplicates = false;
            }
        }
        if (all_duplicates && config.queue.delete_after_forward)
            drop_copy_of_forwarded_object(*object, *store);
    }
    log::debug(TARGET, "Receiver stopped (SCP channel closed)");
}

} // namespace vevuvud::service
