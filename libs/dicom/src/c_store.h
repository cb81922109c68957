#pragma once

// C-STORE staging and hand-off: what the receiver does with one C-STORE once its command has
// arrived. The data set goes straight into a temporary file in the staging directory as it
// arrives, so memory does not grow with the size of the object; only when the last fragment is
// in, the file is flushed to disk and renamed to its final name, the sender is answered, and the
// object is handed to the router.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vevuvud/dicom/received_object.h"
#include "vevuvud/dicom/scp_error.h"
#include "vevuvud/support/os_error.h"

namespace vevuvud::dicom {

inline constexpr std::string_view DEFAULT_SOP_CLASS = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr std::string_view DEFAULT_TRANSFER_SYNTAX = "1.2.840.10008.1.2";
inline constexpr std::uint16_t STATUS_SUCCESS = 0x0000;
inline constexpr std::uint16_t STATUS_OUT_OF_RESOURCES = 0xA700;

// What C-STORE handling needs of the association: the transfer syntax of a presentation context
// and a way to send a response command set.
class ResponsePort {
public:
    virtual ~ResponsePort() = default;
    virtual std::optional<std::string> transfer_syntax(std::uint8_t context_id) const = 0;
    virtual std::expected<void, std::string> send_command(std::uint8_t context_id, std::span<std::uint8_t const> command) = 0;
};

// Sends one response command set as one P-DATA-TF PDU with one command PDV. A failure ends the
// association: ScpError::association with the send error.
std::expected<void, ScpError> send_response(ResponsePort& port, std::uint8_t context_id, std::vector<std::uint8_t> const& command);

// "unknown_" + the 64-bit FNV-1a of the first 1024 bytes of the data set, 16 lower-case hex digits.
std::string fallback_name_base(std::span<std::uint8_t const> dataset_head);

// The staged file name for a name base: a UID keeps only its digits and dots; the fallback name
// is used as it is. ".dcm" is appended.
std::string staged_file_name(std::string const& name_base, bool is_fallback);

struct CStoreRequest {
    std::uint16_t message_id = 1;
    std::optional<std::string> sop_class_uid;
    std::optional<std::string> sop_instance_uid;
};

// One C-STORE in progress. Not thread-safe; owned by the association's thread. Dropping it before
// complete() (abort, lost connection) removes whatever was written.
class IncomingStore {
public:
    IncomingStore(CStoreRequest request, std::filesystem::path staging_dir);
    ~IncomingStore();
    IncomingStore(IncomingStore const&) = delete;
    IncomingStore& operator=(IncomingStore const&) = delete;

    // Takes the next fragment of the data set, which arrived on context_id. The first fragment's
    // context decides the transfer syntax written into the file meta. Write failures are kept
    // for complete() to report; the rest of the data set is still taken and dropped.
    void append(ResponsePort const& port, std::uint8_t context_id, std::span<std::uint8_t const> fragment);

    // The last fragment is in: stage the file, answer on response_context, hand off. An error
    // ends the association (a failed response, or a closed hand-off channel).
    std::expected<void, ScpError> complete(ResponsePort& port, std::uint8_t response_context, std::string const& calling_ae,
        std::string const& called_ae, HandoffSender& handoff);

private:
    void start();
    void write_out(std::span<std::uint8_t const> bytes);
    void fail_write(int error);
    void remove_temporary();
    std::expected<void, ScpError> respond(ResponsePort& port, std::uint8_t context_id, std::uint16_t status);

    CStoreRequest m_request;
    std::filesystem::path m_staging_dir;
    std::string m_sop_class;
    std::string m_name_base;
    std::filesystem::path m_final_path;
    std::filesystem::path m_temp_path;
    std::optional<std::string> m_transfer_syntax;
    std::vector<std::uint8_t> m_head;   // the first bytes, kept until the file is started
    std::vector<std::uint8_t> m_buffer; // pending writes, flushed in large blocks
    int m_fd = -1;
    bool m_started = false;
    bool m_duplicate = false;
    std::optional<std::string> m_meta_error;
    std::optional<std::string> m_write_error;
};

} // namespace vevuvud::dicom
