#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vevuvud::dicom {

// DIMSE command-set elements (group 0000) used by the proxy.
namespace tag {
inline constexpr std::uint16_t CommandGroupLength = 0x0000;
inline constexpr std::uint16_t AffectedSopClassUid = 0x0002;
inline constexpr std::uint16_t CommandField = 0x0100;
inline constexpr std::uint16_t MessageId = 0x0110;
inline constexpr std::uint16_t MessageIdBeingRespondedTo = 0x0120;
inline constexpr std::uint16_t Priority = 0x0700;
inline constexpr std::uint16_t CommandDataSetType = 0x0800;
inline constexpr std::uint16_t Status = 0x0900;
inline constexpr std::uint16_t ErrorComment = 0x0902;
inline constexpr std::uint16_t AffectedSopInstanceUid = 0x1000;
} // namespace tag

namespace command {
inline constexpr std::uint16_t CStoreRq = 0x0001;
inline constexpr std::uint16_t CStoreRsp = 0x8001;
inline constexpr std::uint16_t CEchoRq = 0x0030;
inline constexpr std::uint16_t CEchoRsp = 0x8030;
inline constexpr std::uint16_t NoDataSet = 0x0101;
} // namespace command

inline constexpr std::string_view VERIFICATION_SOP_CLASS = "1.2.840.10008.1.1";

// Builds a command set in Implicit VR Little Endian: (0000,0000) first, then the elements in the
// order they are put. The caller puts them in ascending element order.
class CommandWriter {
public:
    // Starts the buffer with (0000,0000), length 4, value 0.
    static CommandWriter begin();

    CommandWriter& put_us(std::uint16_t element, std::uint16_t value);
    // UI value: padded with one 0x00 byte to even length.
    CommandWriter& put_ui(std::uint16_t element, std::string_view uid);

    // Fills in the group length (bytes after the first element) and hands out the bytes.
    std::vector<std::uint8_t> finish() &&;

private:
    CommandWriter() = default;
    void put_header(std::uint16_t element, std::uint32_t length);

    std::vector<std::uint8_t> m_bytes;
};

// Readers over a complete received command set. They never fail: a malformed or truncated
// element is treated as absent, and lengths are never trusted beyond the buffer's end. Only the
// first element with the number sought counts.
std::optional<std::uint16_t> find_us(std::span<std::uint8_t const> command, std::uint16_t element);
// The UID without trailing NUL or white space; absent when its declared value runs past the end
// or is not valid UTF-8.
std::optional<std::string> find_ui(std::span<std::uint8_t const> command, std::uint16_t element);
// Free text such as (0000,0902) Error Comment: invalid UTF-8 replaced, trailing NUL and SPACE
// removed, then surrounding white space; may be empty.
std::optional<std::string> find_text(std::span<std::uint8_t const> command, std::uint16_t element);

} // namespace vevuvud::dicom
