#pragma once

#include <filesystem>
#include <string>

#include "vevuvud/core/bounded_channel.h"

namespace vevuvud::dicom {

// One object the receiver has staged and acknowledged, on its way to the router.
struct ReceivedObject {
    std::filesystem::path staging_path;
    std::string calling_ae;       // the sender's calling AE title as negotiated
    std::string called_ae;        // the AE title the sender called
    std::string sop_instance_uid; // Affected SOP Instance UID, or the fallback name base
    std::string sop_class_uid;    // Affected SOP Class UID, or the default SOP class
};

using HandoffSender = core::ChannelSender<ReceivedObject>;
using HandoffReceiver = core::ChannelReceiver<ReceivedObject>;

} // namespace vevuvud::dicom
