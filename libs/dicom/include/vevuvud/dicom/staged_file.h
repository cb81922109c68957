#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vevuvud/dicom/scu_error.h"

namespace vevuvud::dicom {

// What the forwarder needs of a staged Part-10 file: its three identifying UIDs from the file
// meta group (trailing NUL and SPACE removed) and the data set bytes exactly as received.
struct StagedFile {
    std::string sop_class_uid;
    std::string sop_instance_uid;
    std::string transfer_syntax_uid;
    std::vector<std::uint8_t> dataset;
};

// The same UIDs plus where the data set lies in the file, after the same checks as
// read_staged_file: for sending the data set straight from the file, whatever its size.
struct StagedFileInfo {
    std::string sop_class_uid;
    std::string sop_instance_uid;
    std::string transfer_syntax_uid;
    std::uint64_t dataset_offset = 0;
    std::uint64_t dataset_size = 0;
};

std::expected<StagedFileInfo, ScuError> inspect_staged_file(std::filesystem::path const& path);

// Reads a staged file: first the DICOM toolkit parses the whole file (a file it cannot parse is
// never forwarded), then the data set is located from the raw bytes: it starts at
// 144 + the (0002,0000) group length. Errors: ScuError ReadFile (with the path and a reason) or
// Io. Blocks on file I/O; keeps no state, so any number may run at once.
std::expected<StagedFile, ScuError> read_staged_file(std::filesystem::path const& path);

// The 128-byte preamble, "DICM" and the file meta group (built by the toolkit with its default
// implementation UID and version name) for a data set with these UIDs. The transfer syntax may be
// one the toolkit does not know. On failure, the toolkit's error text.
std::expected<std::vector<std::uint8_t>, std::string> build_part10_header(
    std::string const& sop_class_uid, std::string const& sop_instance_uid, std::string const& transfer_syntax_uid);

} // namespace vevuvud::dicom
