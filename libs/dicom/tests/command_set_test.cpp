/*
 * Tests the command-set writer and the find_us, find_ui and find_text readers on hand-built
 * little-endian element bytes. append_element writes any declared length next to any value, so
 * cases can declare lengths that overrun the buffer, fall short of a value or wrap when added in
 * 32 bits. The reader tests pin down that the first matching element in group 0000 wins, that
 * other groups are skipped, and how each reader trims text or rejects it.
 */
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vevuvud/dicom/command_set.h"

namespace vevuvud::dicom {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends a raw element with any declared length, so tests can state lengths the writer would never
// produce.
void append_element(Bytes& out, std::uint16_t group, std::uint16_t element, std::uint32_t declared_length,
    std::string_view value)
{
    // Writes little-endian, low byte first.
    auto push16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    push16(group);
    push16(element);
    // The four length bytes go out low byte first, whatever the value's real size.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((declared_length >> shift) & 0xFF));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes element(std::uint16_t number, std::string_view value)
{
    Bytes out;
    // A well-formed command element: group 0000 and a length equal to the value's size.
    append_element(out, 0x0000, number, static_cast<std::uint32_t>(value.size()), value);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::uint32_t u32_at(Bytes const& bytes, std::size_t offset)
{
    // Reads four bytes at offset as a little-endian 32-bit value.
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

TEST(CommandWriter, EchoRequestHasGroupLengthAndPaddedUid)
{
    auto writer = CommandWriter::begin();
    writer.put_ui(tag::AffectedSopClassUid, VERIFICATION_SOP_CLASS)
        .put_us(tag::CommandField, command::CEchoRq)
        .put_us(tag::MessageId, 1)
        .put_us(tag::CommandDataSetType, command::NoDataSet);
    // finish() is called on an rvalue, so the writer cannot be used afterwards.
    Bytes const bytes = std::move(writer).finish();

    // clang-format off
    Bytes const expected = {
        0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 56, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x02, 0x00, 18, 0x00, 0x00, 0x00,
        '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '1', 0x00,
        0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00,
        0x00, 0x00, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01,
    };
    // clang-format on
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(bytes, expected);
    // The group length covers all bytes after its own 12-byte element: 68 - 12 = 56.
    EXPECT_EQ(u32_at(bytes, 8), bytes.size() - 12);

    // The 17-character UID was written with a NUL pad to 18 bytes, and find_ui strips it again.
    EXPECT_EQ(find_ui(bytes, tag::AffectedSopClassUid), std::string(VERIFICATION_SOP_CLASS));
    EXPECT_EQ(find_us(bytes, tag::CommandField), command::CEchoRq);
    EXPECT_EQ(find_us(bytes, tag::MessageId), 1);
    EXPECT_EQ(find_us(bytes, tag::CommandDataSetType), command::NoDataSet);
    // find_us reads only the first two of the four value bytes.
    EXPECT_EQ(find_us(bytes, tag::CommandGroupLength), 56) << "the low half of the group length";
    EXPECT_EQ(find_us(bytes, tag::Status), std::nullopt);
}

TEST(CommandWriter, EvenLengthUidGetsNoPadAndEmptyCommandHasZeroGroupLength)
{
    auto writer = CommandWriter::begin();
    writer.put_ui(tag::AffectedSopInstanceUid, "1.22");
    Bytes const bytes = std::move(writer).finish();
    // "1.22" has an even length, so it gets no pad; the group length is its 8-byte header plus 4
    // value bytes, 12.
    EXPECT_EQ(bytes, concat({ element(0x0000, std::string("\x0C\0\0\0", 4)), element(0x1000, "1.22") }));

    Bytes const empty = CommandWriter::begin().finish();
    // With no elements written, finish() still emits the group length element with a value of 0.
    EXPECT_EQ(empty, element(0x0000, std::string(4, '\0')));
}

TEST(CommandReaders, TruncatedOrShortBuffersReadAsAbsent)
{
    // Ten bytes: an 8-byte header declaring 2 and the value 30 00.
    Bytes const command_field = element(0x0100, std::string("\x30\x00", 2));
    auto prefix = [&](std::size_t size) { return Bytes(command_field.begin(), command_field.begin() + size); };
    struct Case {
        char const* name;
        Bytes bytes;
    };
    Case const cases[] = {
        { "empty", {} },
        { "seven bytes of a header", prefix(7) },
        { "header only, declaring two bytes", prefix(8) },
        { "header and one of two value bytes", prefix(9) },
        // Complete as declared, yet too short to hold a US value.
        { "nine-byte element declaring one byte", element(0x0100, std::string("\x30", 1)) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(find_us(c.bytes, tag::CommandField), std::nullopt) << c.name;
    // The UID reader also rejects an element whose declared 2 bytes are not all present.
    EXPECT_EQ(find_ui(prefix(9), tag::CommandField), std::nullopt);
    // Exactly ten bytes hold the value.
    EXPECT_EQ(find_us(command_field, tag::CommandField), 0x0030);
}

TEST(CommandReaders, UsValueIsReadWhateverLengthIsDeclared)
{
    Bytes bytes;
    append_element(bytes, 0x0000, 0x0900, 4, std::string("\x07\x01\xAA\xBB", 4));
    // Only the first two value bytes count, little-endian: 07 01 reads as 0x0107.
    EXPECT_EQ(find_us(bytes, tag::Status), 0x0107);

    // A zero length declares no value, but the two bytes after the header are still there.
    Bytes zero;
    append_element(zero, 0x0000, 0x0900, 0, "");
    append_element(zero, 0x0000, 0x0902, 0, "");
    // Those two bytes are the start of the next element's header, group 0000, so the value reads
    // as 0.
    EXPECT_EQ(find_us(zero, tag::Status), 0x0000);
}

TEST(CommandReaders, OnlyTheFirstMatchingElementCounts)
{
    Bytes const bytes = concat({
        element(0x0000, std::string(4, '\0')),
        element(0x0100, std::string("\x01\x00", 2)),
        element(0x0100, std::string("\x30\x00", 2)),
        element(0x0902, "first "),
        element(0x0902, "second"),
        element(0x1000, "1.2.3\0"),
        element(0x1000, "9.9.9\0"),
    });
    // The second CommandField element, 0x0030, is ignored.
    EXPECT_EQ(find_us(bytes, tag::CommandField), command::CStoreRq);
    // The trailing space of "first " is trimmed.
    EXPECT_EQ(find_text(bytes, tag::ErrorComment), "first");
    EXPECT_EQ(find_ui(bytes, tag::AffectedSopInstanceUid), "1.2.3");
}

TEST(CommandReaders, OtherGroupsAreSkippedNotMatched)
{
    Bytes bytes;
    // Group 0008 with the same element number as CommandField must be stepped over, not taken as
    // CommandField.
    append_element(bytes, 0x0008, 0x0100, 2, std::string("\x05\x00", 2));
    append_element(bytes, 0x0000, 0x0100, 2, std::string("\x30\x00", 2));
    EXPECT_EQ(find_us(bytes, tag::CommandField), command::CEchoRq);
}

TEST(CommandReaders, UidValueRules)
{
    Bytes overrun;
    // Declares 40 bytes but carries only 17.
    append_element(overrun, 0x0000, 0x0002, 40, "1.2.840.10008.1.1");

    // An overrunning match is skipped; the walk then steps past the end, so nothing is found.
    struct Case {
        char const* name;
        Bytes bytes;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "trailing NUL pad", element(0x0002, std::string("1.2.3\0", 6)), "1.2.3" },
        { "trailing space pad and tab", element(0x0002, "1.2.3 \t"), "1.2.3" },
        { "leading space kept", element(0x0002, " 1.2"), " 1.2" },
        { "empty value", element(0x0002, ""), "" },
        { "declared length past the end", overrun, std::nullopt },
        { "invalid UTF-8", element(0x0002, "1.2\xFF"), std::nullopt },
        { "truncated UTF-8 sequence", element(0x0002, "1.2\xC3"), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(find_ui(c.bytes, tag::AffectedSopClassUid), c.expected) << c.name;

    // The same overrunning element is still a match for the text reader, which takes what is there.
    EXPECT_EQ(find_text(overrun, tag::AffectedSopClassUid), "1.2.840.10008.1.1");
}

TEST(CommandReaders, TextValueRules)
{
    Bytes past_end;
    // Declares a length near 2^32 with 16 bytes present; the text reader trims the surrounding
    // spaces and the NUL from what is there.
    append_element(past_end, 0x0000, 0x0902, 0xFFFF'FFF0u, "  partial text\0 ");

    struct Case {
        char const* name;
        Bytes bytes;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "NUL then space after the text", element(0x0902, std::string("bad sop\0 ", 9)), "bad sop" },
        { "three spaces", element(0x0902, "   "), "" },
        { "empty", element(0x0902, ""), "" },
        { "surrounding white space", element(0x0902, "\t line one\nline two \r\n"), "line one\nline two" },
        { "invalid UTF-8 replaced", element(0x0902, "caf\xE9 au lait"), "caf\xEF\xBF\xBD au lait" },
        { "valid UTF-8 kept", element(0x0902, "caf\xC3\xA9"), "caf\xC3\xA9" },
        { "declared length past the end", past_end, "partial text" },
        { "absent", element(0x0900, "xx"), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(find_text(c.bytes, tag::ErrorComment), c.expected) << c.name;
}

TEST(CommandReaders, HugeDeclaredLengthsEndTheWalkWithoutWrapping)
{
    // An Error Comment whose value happens to look like a Status element, then an element whose
    // length, added in 32 bits, wraps the walk back onto that look-alike (30 + 8 + 0xFFFFFFEE is 20
    // modulo 2^32). The real walk ends after the last element and finds no Status.
    Bytes bytes = element(0x0000, std::string("\x16\0\0\0", 4));
    // Offsets: the group length element takes bytes 0 to 11 and this element's header 12 to 19, so
    // its value starts at 20, where the look-alike header sits.
    append_element(bytes, 0x0000, 0x0902, 10, std::string("\0\0\x00\x09\x02\0\0\0\x00\xC0", 10));
    ASSERT_EQ(bytes.size(), 30u);
    append_element(bytes, 0x0000, 0x0800, 0xFFFF'FFEEu, "");
    EXPECT_EQ(find_us(bytes, tag::Status), std::nullopt);
    EXPECT_EQ(find_ui(bytes, tag::Status), std::nullopt);
    EXPECT_EQ(find_text(bytes, tag::Status), std::nullopt);
    EXPECT_EQ(find_us(bytes, tag::CommandDataSetType), std::nullopt) << "only its header is there";

    // Matches whose lengths run far past the end: the readers stay inside the buffer (checked under
    // AddressSanitizer) and read only what is there.
    for (std::uint32_t length : { 0xFFFF'FFFFu, 0xFFFF'FFF8u, 0x8000'0000u, 3u }) {
        Bytes huge;
        append_element(huge, 0x0000, 0x0902, length, "ok");
        EXPECT_EQ(find_text(huge, tag::ErrorComment), "ok") << length;
        // "ok" read as a little-endian US: 'o' (0x6F) is the low byte and 'k' (0x6B) the high one.
        EXPECT_EQ(find_us(huge, tag::ErrorComment), 0x6B6F) << length;
        // find_ui skips an overrunning match, so none of these lengths yields a UID.
        EXPECT_EQ(find_ui(huge, tag::ErrorComment), std::nullopt) << length;
    }
}

} // namespace
} // namespace vevuvud::dicom
