#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vevuvud/dicom/scu_error.h"

namespace vevuvud::dicom {

// One staged object to one destination, with the AE titles to use.
struct ForwardRequest {
    std::filesystem::path staging_path;
    std::string calling_ae;
    std::string host;
    std::uint16_t port = 0;
    std::string called_ae; // empty: "ANY-SCP"
};

// What the destination said when it took the object: 0x0000, or a warning status (0x0001, 0xBxxx)
// with its error comment. A warning still means the object is stored.
struct StoreConfirmation {
    std::uint16_t status = 0;
    std::string error_comment;
};

// How the forward worker treats a result: stored; sent but not confirmed (never sent again on its
// own: the destination may hold it); failed (retried within the window).
enum class ForwardOutcome { Forwarded, SentUnconfirmed, Failed };

ForwardOutcome classify(std::expected<StoreConfirmation, ScuError> const& result);

// True for the C-STORE statuses that mean "stored, with a remark": 0x0001 and 0xBxxx.
bool is_warning_status(std::uint16_t status);

// Sends the staged file's data set byte for byte with one C-STORE over a new association that
// proposes only the file's SOP class in the file's own transfer syntax. The data set is streamed
// from the file, so memory does not grow with its size. Timeouts: connect 10 s per resolved
// address, each read 300 s, each write 120 s. Blocks the calling thread.
std::expected<StoreConfirmation, ScuError> forward_file(ForwardRequest const& request);

struct EchoRequest {
    std::string calling_ae;
    std::string host;
    std::uint16_t port = 0;
    std::string called_ae; // empty: "ANY-SCP"
};

// One C-ECHO over a new association (Verification, Implicit VR Little Endian). Timeouts: connect
// 5 s per resolved address, each read and write 10 s. Blocks the calling thread; logs nothing.
std::expected<void, ScuError> echo(EchoRequest const& request);

} // namespace vevuvud::dicom
