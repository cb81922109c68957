#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vevuvud::config {

struct JsonMember;

// One JSON value as read from a document, with where it sits in the text so that a caller
// mapping it onto records can point at the exact spot of a fault. Offsets are 0-based byte
// offsets into the text that was read.
struct JsonValue {
    enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0; // Kind::Unsigned: every integer without a minus sign
    std::int64_t signed_value = 0;    // Kind::Signed: integers written with a minus sign
    std::string text;                 // Kind::String: the decoded string; Kind::Float: the number as written
    std::vector<JsonValue> items;     // Kind::Array
    std::vector<JsonMember> members;  // Kind::Object, in document order

    // A scalar's last byte, or the opening bracket of an array or object.
    std::size_t at = 0;
    // The closing bracket of an array or object; unused for scalars.
    std::size_t closed_at = 0;
};

struct JsonMember {
    std::string key;
    std::size_t key_at = 0; // the closing quote of the key
    JsonValue value;
};

// Reads exactly one JSON document (RFC 8259, nothing after it but white space). Refuses a leading
// byte-order mark, a key given twice in one object and nesting deeper than 128 levels. On failure
// returns a one-line description of the fault ending in " at line L column C".
std::expected<JsonValue, std::string> read_json(std::string_view text);

// " at line L column C" for a byte offset into text: lines and columns count from 1, columns
// count bytes. An offset at or past the end names the position just after the last byte.
std::string describe_position(std::string_view text, std::size_t offset);

} // namespace vevuvud::config
