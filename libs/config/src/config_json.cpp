// The JSON form of the configuration: reading a document strictly onto the records, and writing
// the records back out.

#include "vevuvud/config/config.h"

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json_reader.h"

namespace vevuvud::config {

// Any value outside the two enumerators falls back to "fixed".
std::string_view to_string(AeMode mode)
{
    switch (mode) {
    case AeMode::Fixed:
        return "fixed";
    case AeMode::Preserve:
        return "preserve";
    }
    return "fixed";
}

// Matches exactly and case-sensitively, so "Fixed" or " fixed" yield nullopt, which the reader
// turns into an unknown variant error.
std::optional<AeMode> ae_mode_from_string(std::string_view text)
{
    if (text == "fixed")
        return AeMode::Fixed;
    if (text == "preserve")
        return AeMode::Preserve;
    return std::nullopt;
}

namespace {

using Kind = JsonValue::Kind;

// A string value quoted and escaped as JSON, so that the message stays one line whatever the
// value holds.
std::string quoted(std::string const& text)
{
    // Dumped compactly with non-ASCII characters kept as they are. Invalid UTF-8 becomes U+FFFD
    // instead of throwing, and quotes, backslashes and control characters are escaped.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a value is, in the words of a type mismatch: `string "abc"`, `integer `5``, `map`...
std::string describe(JsonValue const& value)
{
    // Example: a port written as "abc" is described as string "abc", so the message reads invalid
    // type: string "abc", expected u16.
    switch (value.kind) {
    case Kind::Null:
        return "null";
    case Kind::Boolean:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
        return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Kind::Signed:
        return "integer `" + std::to_string(value.signed_value) + "`";
    case Kind::Float:
        return "floating point `" + value.text + "`";
    case Kind::String:
        return "string " + quoted(value.text);
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

// nlohmann hands over integers beyond 64 bits as floating point numbers; their text still says
// what the user wrote.
bool is_integer_text(std::string_view text)
{
    // Example: "-12345678901234567890" and "18446744073709551616" pass, while "1.5", "1e3" and a
    // lone "-" do not.
    if (text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Only the three widths the records use are specialised, so reading an unsigned field of any other
// type would not build.
template <typename T> constexpr std::string_view unsigned_name();
template <> constexpr std::string_view unsigned_name<std::uint16_t>() { return "u16"; }
template <> constexpr std::string_view unsigned_name<std::uint32_t>() { return "u32"; }
template <> constexpr std::string_view unsigned_name<std::uint64_t>() { return "u64"; }

// Maps the position-annotated tree onto the records. Every function returns the detail of the
// first fault it meets, with its position, or nothing.
class RecordReader {
public:
    using Status = std::expected<void, std::string>;

    explicit RecordReader(std::string_view text)
        : m_text(text)
    {
    }

    // The top level has no required keys, so "{}" reads as the default ProxyConfig. Each value is
    // written straight into out as its field is read.
    Status read(JsonValue const& value, ProxyConfig& out)
    {
        return read_object(value, "struct ProxyConfig",
            {
                {"version", &out.version},
                {"scp", &out.scp},
                {"routes", &out.routes},
                {"queue", &out.queue},
                {"control", &out.control},
            });
    }

private:
    using Target = std::variant<std::uint16_t*, std::uint32_t*, std::uint64_t*, bool*, std::string*,
        std::optional<std::string>*, std::vector<std::string>*, AeMode*, ScpConfig*, Dest*, std::vector<Route>*,
        QueueConfig*, ControlConfig*>;

    enum class Presence { Optional, Required };

    // Each table entry binds a JSON key to the record member it fills. The pointer type held in
    // target selects the read overload through std::visit.
    struct Field {
        std::string_view key;
        Target target;
        Presence presence = Presence::Optional;
    };

    // Appends the position of value in the text, as describe_position renders it, to every
    // message.
    std::unexpected<std::string> fault(JsonValue const& value, std::string message) const
    {
        return std::unexpected(std::move(message) + describe_position(m_text, value.at));
    }

    std::unexpected<std::string> wrong_type(JsonValue const& value, std::string_view expected) const
    {
        return fault(value, "invalid type: " + describe(value) + ", expected " + std::string(expected));
    }

    // Fields not in the table are dropped. Fields are read in document order, so the first fault
    // in the text is the one reported; a missing field is noticed at the closing brace.
    Status read_object(JsonValue const& value, std::string_view type_name, std::initializer_list<Field> fields)
    {
        if (value.kind != Kind::Object)
            return wrong_type(value, type_name);
        // Records the keys that were read, so they can be checked against the required ones once
        // every member is done.
        std::vector<std::string_view> seen;
        // A key that matches no field is skipped silently. A key given twice has already been
        // rejected by read_json, so each field is read at most once.
        for (JsonMember const& member : value.members) {
            for (Field const& field : fields) {
                if (field.key != member.key)
                    continue;
                // The generic lambda is instantiated once per pointer type in Target, so each
                // member is read by the overload for its own type.
                auto const read_field = [&](auto* target) { return read(member.value, *target); };
                if (auto status = std::visit(read_field, field.target); !status)
                    return status;
                seen.push_back(field.key);
                break;
            }
        }
        for (Field const& field : fields) {
            // Example: a dest object holding only host and port reads every member, then fails
            // here with missing field `ae_title`, placed at the object's closing brace.
            if (field.presence == Presence::Required && std::ranges::find(seen, field.key) == seen.end()) {
                return std::unexpected(
                    "missing field `" + std::string(field.key) + "`" + describe_position(m_text, value.closed_at));
            }
        }
        return {};
    }

    // Example for u16: 70000 gives invalid value: integer `70000`, expected u16, and -1 gives the
    // same kind of message. The string "8760" gives an invalid type error instead.
    template <std::unsigned_integral T> Status read(JsonValue const& value, T& out)
    {
        std::string_view const name = unsigned_name<T>();
        switch (value.kind) {
        case Kind::Unsigned:
            if (value.unsigned_value > std::numeric_limits<T>::max())
                return fault(value, "invalid value: " + describe(value) + ", expected " + std::string(name));
            out = static_cast<T>(value.unsigned_value);
            return {};
        case Kind::Signed:
            // Only "-0" is a signed integer that fits.
            if (value.signed_value != 0)
                return fault(value, "invalid value: " + describe(value) + ", expected " + std::string(name));
            out = 0;
            return {};
        // Integers too large for 64 bits arrive as Float, so their text decides the message:
        // 18446744073709551616 is an invalid value, while 1.5 is an invalid type.
        case Kind::Float:
            if (is_integer_text(value.text))
                return fault(value, "invalid value: integer `" + value.text + "`, expected " + std::string(name));
            return wrong_type(value, name);
        default:
            return wrong_type(value, name);
        }
    }

    Status read(JsonValue const& value, bool& out)
    {
        if (value.kind != Kind::Boolean)
            return wrong_type(value, "a boolean");
        out = value.boolean;
        return {};
    }

    Status read(JsonValue const& value, std::string& out)
    {
        if (value.kind != Kind::String)
            return wrong_type(value, "a string");
        out = value.text;
        return {};
    }

    // null clears any earlier value, which is how the null written for an unset data_dir reads
    // back as unset.
    Status read(JsonValue const& value, std::optional<std::string>& out)
    {
        if (value.kind == Kind::Null) {
            out.reset();
            return {};
        }
        if (value.kind != Kind::String)
            return wrong_type(value, "a string or null");
        out = value.text;
        return {};
    }

    Status read(JsonValue const& value, AeMode& out)
    {
        constexpr std::string_view variants = "`fixed` or `preserve`";
        if (value.kind != Kind::String)
            return wrong_type(value, variants);
        auto mode = ae_mode_from_string(value.text);
        if (!mode) {
            // Quoted only if it needs escaping, so an ordinary mistake reads naturally.
            std::string const shown = quoted(value.text);
            // Strips the surrounding quotes, so "Fixed" is reported as unknown variant `Fixed`. A
            // name holding a quote or a control character keeps its escapes.
            std::string const name = shown.substr(1, shown.size() - 2);
            return fault(value, "unknown variant `" + name + "`, expected " + std::string(variants));
        }
        out = *mode;
        return {};
    }

    template <typename T> Status read(JsonValue const& value, std::vector<T>& out)
    {
        if (value.kind != Kind::Array)
            return wrong_type(value, "a sequence");
        // Builds into a local vector and moves it in only when every element reads, so a failure
        // leaves out untouched. Each element starts from T{}, so a Route keeps its defaults for
        // absent optional keys.
        std::vector<T> items;
        items.reserve(value.items.size());
        for (JsonValue const& item : value.items) {
            T element{};
            if (auto status = read(item, element); !status)
                return status;
            items.push_back(std::move(element));
        }
        out = std::move(items);
        return {};
    }

    Status read(JsonValue const& value, ScpConfig& out)
    {
        return read_object(value, "struct ScpConfig",
            {
                {"bind_addr", &out.bind_addr},
                {"port", &out.port},
                {"ae_title", &out.ae_title},
                {"calling_ae_allowlist", &out.calling_ae_allowlist},
                {"ip_allowlist", &out.ip_allowlist},
            });
    }

    Status read(JsonValue const& value, Dest& out)
    {
        // All three are required, whatever defaults a Dest otherwise carries.
        return read_object(value, "struct Dest",
            {
                {"host", &out.host, Presence::Required},
                {"port", &out.port, Presence::Required},
                {"ae_title", &out.ae_title, Presence::Required},
            });
    }

    Status read(JsonValue const& value, Route& out)
    {
        // enabled and the AE settings keep the Route defaults when absent.
        return read_object(value, "struct Route",
            {
                {"name", &out.name, Presence::Required},
                {"enabled", &out.enabled},
                {"dest", &out.dest, Presence::Required},
                {"calling_ae_mode", &out.calling_ae_mode},
                {"calling_ae", &out.calling_ae},
                {"called_ae_mode", &out.called_ae_mode},
            });
    }

    Status read(JsonValue const& value, QueueConfig& out)
    {
        return read_object(value, "struct QueueConfig",
            {
                {"retry_window_secs", &out.retry_window_secs},
                {"backoff_initial_secs", &out.backoff_initial_secs},
                {"backoff_max_secs", &out.backoff_max_secs},
                {"delete_after_forward", &out.delete_after_forward},
                {"data_dir", &out.data_dir},
                {"poll_interval_secs", &out.poll_interval_secs},
                {"max_attempts", &out.max_attempts},
                {"retention_secs", &out.retention_secs},
                {"maintenance_interval_secs", &out.maintenance_interval_secs},
            });
    }

    Status read(JsonValue const& value, ControlConfig& out)
    {
        return read_object(value, "struct ControlConfig",
            {
                {"bind", &out.bind},
                {"port", &out.port},
            });
    }

    // The whole document text, kept so that positions can be rendered as line and column.
    std::string_view m_text;
};

nlohmann::ordered_json to_json(ScpConfig const& scp)
{
    // ordered_json keeps insertion order, so keys come out in the order written here, which
    // follows the struct declarations.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bind_addr"] = scp.bind_addr;
    out["port"] = scp.port;
    out["ae_title"] = scp.ae_title;
    out["calling_ae_allowlist"] = scp.calling_ae_allowlist;
    out["ip_allowlist"] = scp.ip_allowlist;
    return out;
}

nlohmann::ordered_json to_json(Route const& route)
{
    // dest is built first and then moved in, so it nests as an object inside the route.
    nlohmann::ordered_json dest = nlohmann::ordered_json::object();
    dest["host"] = route.dest.host;
    dest["port"] = route.dest.port;
    dest["ae_title"] = route.dest.ae_title;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = route.name;
    out["enabled"] = route.enabled;
    out["dest"] = std::move(dest);
    out["calling_ae_mode"] = to_string(route.calling_ae_mode);
    out["calling_ae"] = route.calling_ae;
    out["called_ae_mode"] = to_string(route.called_ae_mode);
    return out;
}

nlohmann::ordered_json to_json(QueueConfig const& queue)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["retry_window_secs"] = queue.retry_window_secs;
    out["backoff_initial_secs"] = queue.backoff_initial_secs;
    out["backoff_max_secs"] = queue.backoff_max_secs;
    out["delete_after_forward"] = queue.delete_after_forward;
    // An unset data_dir is written as null rather than left out, so the saved file always shows
    // the key.
    out["data_dir"] = queue.data_dir ? nlohmann::ordered_json(*queue.data_dir) : nlohmann::ordered_json(nullptr);
    out["poll_interval_secs"] = queue.poll_interval_secs;
    out["max_attempts"] = queue.max_attempts;
    out["retention_secs"] = queue.retention_secs;
    out["maintenance_interval_secs"] = queue.maintenance_interval_secs;
    return out;
}

nlohmann::ordered_json to_json(ControlConfig const& control)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bind"] = control.bind;
    out["port"] = control.port;
    return out;
}

} // namespace

// Works in two stages. read_json builds the position-annotated tree, then RecordReader maps it
// onto a default ProxyConfig, so absent keys keep their defaults.
std::expected<ProxyConfig, DocumentError> read_config_document(std::string_view text)
{
    auto document = read_json(text);
    if (!document) {
        // A key given twice is well-formed JSON that does not fit a record.
        bool const shape = document.error().starts_with("duplicate field");
        return std::unexpected(DocumentError{ shape ? DocumentFault::Shape : DocumentFault::Syntax, document.error() });
    }
    ProxyConfig config;
    // The reader gets the original text as well as the tree, so its messages can point at a line
    // and column.
    if (auto status = RecordReader(text).read(*document, config); !status)
        return std::unexpected(DocumentError{ DocumentFault::Shape, status.error() });
    return config;
}

// Both kinds of fault become ConfigErrorKind::Json here.
std::expected<ProxyConfig, ConfigError> parse_config(std::string_view text)
{
    auto config = read_config_document(text);
    if (!config)
        return std::unexpected(ConfigError::json(config.error().detail));
    return std::move(*config);
}

std::string to_json_text(ProxyConfig const& config)
{
    // Routes are serialised in vector order, so a save keeps the order in which they were given.
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (Route const& route : config.routes)
        routes.push_back(to_json(route));

    // The version is written as the record holds it, unsupported values included, because nothing
    // on this path calls validate_config.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["version"] = config.version;
    document["scp"] = to_json(config.scp);
    document["routes"] = std::move(routes);
    document["queue"] = to_json(config.queue);
    document["control"] = to_json(config.control);
    // Text built in code rather than read from a file may hold broken UTF-8; it is written with
    // U+FFFD in its place rather than failing the whole save.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vevuvud::config
