#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vevuvud/config/config.h"
#include "vevuvud/core/shutdown_signal.h"
#include "vevuvud/dicom/received_object.h"
#include "vevuvud/dicom/scp_error.h"

namespace vevuvud::dicom {

inline constexpr int MAX_ASSOCIATIONS = 20;

// The transfer syntaxes the receiver accepts, in no particular order: every uncompressed,
// JPEG, JPEG-LS, JPEG 2000, HTJ2K, JPEG XL, JPIP, MPEG, HEVC, RLE and SMPTE 2110 syntax, but none
// that is deflated. Nothing is ever decoded, so no codec is needed for any of them.
std::vector<std::string> const& accepted_transfer_syntaxes();

// The DICOM Storage SCP: listens on bind_addr:port, admits at most MAX_ASSOCIATIONS connections at
// once (each on its own thread), stages every C-STORE and hands it off, answers C-ECHO. Returns
// once the shutdown signal is set and every open association has ended by itself, or at once
// with Stage or Bind when it cannot start. Blocks the calling thread.
std::expected<void, ScpError> run_scp(config::ScpConfig const& config, std::filesystem::path const& staging_dir,
    HandoffSender handoff, core::ShutdownSignalHandle shutdown);

} // namespace vevuvud::dicom
