#include "vevuvud/dicom/command_set.h"

#include <cstddef>
#include <utility>

#include "vevuvud/support/text.h"

namespace vevuvud::dicom {

namespace {

// Group, element and 32-bit length: every element of an implicit VR command set starts so.
constexpr std::size_t HEADER_SIZE = 8;

std::uint16_t read_u16(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t read_u32(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

struct ElementAt {
    std::size_t offset; // of the element's header
    std::uint32_t length; // as declared, not checked against the buffer
};

// Walks the elements from the start and returns the first one of group 0000 with this number that
// `accept` takes. The walk uses 64-bit offsets, so a declared length near 4 GiB ends it instead of
// wrapping around to an earlier element.
template <class Accept>
std::optional<ElementAt> find_element(std::span<std::uint8_t const> command, std::uint16_t element, Accept accept)
{
    std::uint64_t const size = command.size();
    std::uint64_t offset = 0;
    while (offset + HEADER_SIZE <= size) {
        auto const at = static_cast<std::size_t>(offset);
        ElementAt const found{ at, read_u32(command, at + 4) };
        if (read_u16(command, at) == 0 && read_u16(command, at + 2) == element && accept(found, size))
            return found;
        offset += HEADER_SIZE + found.length;
    }
    return std::nullopt;
}

std::string_view value_text(std::span<std::uint8_t const> command, std::size_t offset, std::size_t length)
{
    return { reinterpret_cast<char const*>(command.data()) + offset, length };
}

bool is_trailing_junk(char32_t code_point)
{
    return code_point == 0 || detail::is_unicode_whitespace(code_point);
}

// Drops trailing NUL and white space from valid UTF-8. Decoding forwards keeps a multi-byte
// white space character (e.g. U+3000) whole.
std::string_view trim_trailing_nul_and_space(std::string_view text)
{
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_trailing_junk(detail::decode_utf8(text, i)))
            end = i;
    }
    return text.substr(0, end);
}

} // namespace

CommandWriter CommandWriter::begin()
{
    CommandWriter writer;
    writer.put_header(tag::CommandGroupLength, 4);
    append_u32(writer.m_bytes, 0);
    return writer;
}

CommandWriter& CommandWriter::put_us(std::uint16_t element, std::uint16_t value)
{
    put_header(element, 2);
    append_u16(m_bytes, value);
    return *this;
}

CommandWriter& CommandWriter::put_ui(std::uint16_t element, std::string_view uid)
{
    bool const odd = uid.size() % 2 != 0;
    put_header(element, static_cast<std::uint32_t>(uid.size() + (odd ? 1 : 0)));
    m_bytes.insert(m_bytes.end(), uid.begin(), uid.end());
    if (odd)
        m_bytes.push_back(0x00);
    return *this;
}

std::vector<std::uint8_t> CommandWriter::finish() &&
{
    // The group length counts every byte after the (0000,0000) element itself.
    auto const length = static_cast<std::uint32_t>(m_bytes.size() - 12);
    for (std::size_t i = 0; i < 4; ++i)
        m_bytes[8 + i] = static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF);
    return std::move(m_bytes);
}

void CommandWriter::put_header(std::uint16_t element, std::uint32_t length)
{
    append_u16(m_bytes, 0x0000);
    append_u16(m_bytes, element);
    append_u32(m_bytes, length);
}

std::optional<std::uint16_t> find_us(std::span<std::uint8_t const> command, std::uint16_t element)
{
    auto found = find_element(command, element, [](ElementAt, std::uint64_t) { return true; });
    // The declared length is not compared with 2: a peer that gets it wrong still has its value
    // read, as long as the two bytes are there.
    if (!found || command.size() - found->offset < HEADER_SIZE + 2)
        return std::nullopt;
    return read_u16(command, found->offset + HEADER_SIZE);
}

std::optional<std::string> find_ui(std::span<std::uint8_t const> command, std::uint16_t element)
{
    auto found = find_element(command, element, [](ElementAt at, std::uint64_t size) {
        return at.offset + HEADER_SIZE + std::uint64_t{ at.length } <= size;
    });
    if (!found)
        return std::nullopt;
    auto const text = value_text(command, found->offset + HEADER_SIZE, found->length);
    if (!is_valid_utf8(text))
        return std::nullopt;
    return std::string(trim_trailing_nul_and_space(text));
}

std::optional<std::string> find_text(std::span<std::uint8_t const> command, std::uint16_t element)
{
    auto found = find_element(command, element, [](ElementAt, std::uint64_t) { return true; });
    if (!found)
        return std::nullopt;
    std::size_t const start = found->offset + HEADER_SIZE;
    std::size_t const available = command.size() - start;
    std::size_t const length = found->length < available ? found->length : available;
    std::string text = to_valid_utf8(value_text(command, start, length));
    while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
        text.pop_back();
    return std::string(trim_unicode(text));
}

} // namespace vevuvud::dicom
