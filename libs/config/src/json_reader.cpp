#include "json_reader.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "vevuvud/support/text.h"

namespace vevuvud::config {

namespace {

// Deep enough for any configuration, shallow enough that the tree can be freed recursively.
constexpr std::size_t MAX_DEPTH = 128;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// How far nlohmann's lexer has read, which is how SAX events learn where they are: the library
// reports a position only with syntax errors.
struct ReadProgress {
    std::size_t consumed = 0;
    bool reached_end = false; // the lexer asked for a byte past the last one
};

// A character iterator over the text that records the progress of whoever advances it. The
// input adapter compares its position with the end before every read, so a comparison that
// finds the end means the lexer looked past the last byte; a number is the only token whose
// lexing reads one byte beyond it, and this tells a number at the very end apart from one
// followed by another byte.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    CountingIterator() = default;
    CountingIterator(char const* begin, char const* position, ReadProgress* progress)
        : m_begin(begin)
        , m_position(position)
        , m_progress(progress)
    {
    }

    reference operator*() const { return *m_position; }

    CountingIterator& operator++()
    {
        ++m_position;
        m_progress->consumed = static_cast<std::size_t>(m_position - m_begin);
        return *this;
    }

    CountingIterator operator++(int)
    {
        CountingIterator before = *this;
        ++*this;
        return before;
    }

    friend bool operator==(CountingIterator const& a, CountingIterator const& b)
    {
        bool const same = a.m_position == b.m_position;
        if (same && a.m_progress)
            a.m_progress->reached_end = true;
        return same;
    }

private:
    char const* m_begin = nullptr;
    char const* m_position = nullptr;
    ReadProgress* m_progress = nullptr;
};

bool is_json_whitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 5:
// syntax error while parsing value - ...". Only the part after the position is kept: the
// position is added back in this reader's own form, computed from the byte offset.
std::string library_fault(std::string_view what)
{
    std::string_view rest = what;
    if (auto const tag_end = rest.find("] "); tag_end != std::string_view::npos)
        rest.remove_prefix(tag_end + 2);
    if (rest.starts_with("parse error")) {
        if (auto const colon = rest.find(": "); colon != std::string_view::npos)
            rest.remove_prefix(colon + 2);
    }
    // The "last read" part may quote raw bytes of a broken string.
    return one_line(to_valid_utf8(rest));
}

// Builds the position-annotated tree from nlohmann's SAX events. Any fault is recorded with its
// offset and stops the parse (returning false from an event ends it).
class TreeBuilder {
public:
    TreeBuilder(std::string_view text, ReadProgress const& progress)
        : m_text(text)
        , m_progress(progress)
    {
    }

    bool null() { return add_scalar(JsonValue{}, last_byte()); }

    bool boolean(bool value)
    {
        JsonValue v;
        v.kind = JsonValue::Kind::Boolean;
        v.boolean = value;
        return add_scalar(std::move(v), last_byte());
    }

    bool number_integer(std::int64_t value)
    {
        JsonValue v;
        v.kind = JsonValue::Kind::Signed;
        v.signed_value = value;
        return add_scalar(std::move(v), number_end());
    }

    bool number_unsigned(std::uint64_t value)
    {
        JsonValue v;
        v.kind = JsonValue::Kind::Unsigned;
        v.unsigned_value = value;
        return add_scalar(std::move(v), number_end());
    }

    // Also where integers too large for 64 bits arrive; the raw text lets the caller say so.
    bool number_float(double, std::string const& raw)
    {
        JsonValue v;
        v.kind = JsonValue::Kind::Float;
        v.text = raw;
        return add_scalar(std::move(v), number_end());
    }

    bool string(std::string& value)
    {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(value);
        return add_scalar(std::move(v), last_byte());
    }

    bool binary(nlohmann::json::binary_t&)
    {
        return false; // the JSON text reader never produces binary values
    }

    bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }

    bool key(std::string& name)
    {
        JsonValue& object = *m_open.back();
        for (JsonMember const& member : object.members) {
            if (member.key == name)
                return fail("duplicate field `" + one_line(name) + "`", last_byte());
        }
        object.members.push_back(JsonMember{std::move(name), last_byte(), JsonValue{}});
        return true;
    }

    bool end_object() { return close(); }

    bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }

    bool end_array() { return close(); }

    bool parse_error(std::size_t, std::string const&, nlohmann::json::exception const& error)
    {
        if (m_root_end) {
            // Strict parsing found something after the document; point at where it starts
            // rather than at where the lexer stopped reading it.
            std::size_t offset = *m_root_end + 1;
            while (offset < m_text.size() && is_json_whitespace(m_text[offset]))
                ++offset;
            return fail("trailing characters", offset);
        }
        // The library counts the byte it stopped at from 1, and a read past the end as a byte.
        auto const* syntax = dynamic_cast<nlohmann::json::parse_error const*>(&error);
        std::size_t const byte = syntax ? syntax->byte : m_progress.consumed;
        return fail(library_fault(error.what()), byte == 0 ? 0 : byte - 1);
    }

    std::optional<std::string> const& failure() const { return m_failure; }

    JsonValue take_root() { return std::move(m_root); }

private:
    std::size_t last_byte() const { return m_progress.consumed == 0 ? 0 : m_progress.consumed - 1; }

    // The lexer has read the byte after the number too, unless the number ends the text.
    std::size_t number_end() const
    {
        std::size_t const read_ahead = m_progress.reached_end ? 0 : 1;
        return m_progress.consumed < 1 + read_ahead ? 0 : m_progress.consumed - 1 - read_ahead;
    }

    JsonValue* place(JsonValue value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        // Only the innermost open container grows, so the pointers to the outer ones held in
        // m_open stay valid.
        JsonValue& parent = *m_open.back();
        if (parent.kind == JsonValue::Kind::Array) {
            parent.items.push_back(std::move(value));
            return &parent.items.back();
        }
        parent.members.back().value = std::move(value);
        return &parent.members.back().value;
    }

    bool add_scalar(JsonValue value, std::size_t at)
    {
        value.at = at;
        place(std::move(value));
        if (m_open.empty())
            m_root_end = at;
        return true;
    }

    bool open(JsonValue::Kind kind)
    {
        if (m_open.size() >= MAX_DEPTH)
            return fail("recursion limit exceeded", last_byte());
        JsonValue v;
        v.kind = kind;
        v.at = last_byte();
        m_open.push_back(place(std::move(v)));
        return true;
    }

    bool close()
    {
        m_open.back()->closed_at = last_byte();
        m_open.pop_back();
        if (m_open.empty())
            m_root_end = last_byte();
        return true;
    }

    bool fail(std::string fault, std::size_t offset)
    {
        m_failure = fault + describe_position(m_text, offset);
        return false;
    }

    std::string_view m_text;
    ReadProgress const& m_progress;
    JsonValue m_root;
    std::vector<JsonValue*> m_open;
    std::optional<std::size_t> m_root_end; // set once the top-level value is complete
    std::optional<std::string> m_failure;
};

} // namespace

std::string describe_position(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::string_view const before = text.substr(0, offset);
    auto const line = 1 + std::count(before.begin(), before.end(), '\n');
    auto const last_break = before.rfind('\n');
    std::size_t const column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<JsonValue, std::string> read_json(std::string_view text)
{
    // nlohmann skips a byte-order mark silently; a configuration file must not carry one.
    if (text.starts_with(BYTE_ORDER_MARK))
        return std::unexpected("unexpected byte-order mark" + describe_position(text, 0));

    ReadProgress progress;
    TreeBuilder builder(text, progress);
    char const* const begin = text.data();
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(CountingIterator(begin, begin, &progress),
            CountingIterator(begin, begin + text.size(), &progress), &builder, nlohmann::json::input_format_t::json,
            true);
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(library_fault(error.what()) + describe_position(text, progress.consumed));
    }
    if (builder.failure())
        return std::unexpected(*builder.failure());
    if (!parsed)
        return std::unexpected("unreadable JSON" + describe_position(text, progress.consumed));
    return builder.take_root();
}

} // namespace vevuvud::config
