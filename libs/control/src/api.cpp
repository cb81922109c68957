/*
 * Serves the proxy's control plane over HTTP by building one RouteTable of handlers for the
 * console page and the JSON API, each reading or changing the queue, live configuration and log
 * ring reached through ControlState. Every request goes through a single dispatcher that drops
 * Range handling, refuses cross-site or non-loopback-host requests, matches method and path
 * against the table and copies the handler's Reply into the server library's response. serve first
 * proves the address can be bound, runs the listener on its own thread and stops it once the
 * shutdown signal is set.
 */
#include "vevuvud/control/control.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "route_table.h"
#include "vevuvud/core/log.h"
#include "vevuvud/core/net.h"
#include "vevuvud/support/os_error.h"

namespace vevuvud::control {

// The console page's bytes, served as-is at "/"; its length comes from the separate size, so the
// bytes need no terminating NUL.
extern unsigned char const CONSOLE_PAGE[];
extern std::size_t const CONSOLE_PAGE_SIZE;

namespace {

using json = nlohmann::ordered_json;
constexpr char const* TARGET = "vevuvud_control::api";
// Used when /api/queue has no limit; larger requested limits are cut down to MAX_LIMIT, and
// MAX_BODY (1 MiB) caps any request body.
constexpr std::uint32_t DEFAULT_LIMIT = 200;
constexpr std::uint32_t MAX_LIMIT = 2000;
constexpr std::size_t MAX_BODY = 1024 * 1024;

std::string dest_text(config::Dest const& dest)
{
    return fmt::format("{}@{}:{}", dest.ae_title, dest.host, dest.port);
}

// Runs one queue operation for a handler: a QueueError becomes 500 with its message, an
// exception (the store is poisoned by then) 500 "task panicked: ...".
template<typename Op, typename OnValue>
Reply with_queue(Op&& op, OnValue&& on_value)
{
    try {
        auto result = op();
        if (!result)
            return Reply::text(500, result.error().message());
        // on_value receives the unwrapped value, so handlers only build the success reply.
        return on_value(*result);
    } catch (std::exception const& error) {
        return Reply::text(500, fmt::format("task panicked: {}", error.what()));
    }
}

// The whole text must be a number: "-5" parses, while "", "12a" and "+5" give nullopt, and so does
// a value beyond the int64 range.
std::optional<std::int64_t> parse_i64(std::string const& text)
{
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Only called for routes whose pattern has ":id", so the capture is present; "abc" gives a 400
// that quotes the raw text.
std::expected<std::int64_t, Reply> path_id(Call const& call)
{
    std::string const& raw = call.captures.at("id");
    if (auto id = parse_i64(raw))
        return *id;
    return std::unexpected(Reply::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", raw)));
}

// A missing limit gives 200, "5000" gives 2000, and "", "abc" or "-1" give 400 with "invalid
// digit"; a value above the uint32 range gives 400 with "number too large".
std::expected<std::uint32_t, Reply> query_limit(Call const& call)
{
    auto raw = call.query("limit");
    if (!raw)
        return DEFAULT_LIMIT;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
    if (raw->empty() || ec != std::errc() || end != raw->data() + raw->size()) {
        std::string why = ec == std::errc::result_out_of_range ? "number too large to fit in target type" : "invalid digit found in string";
        return std::unexpected(Reply::text(400, fmt::format("Failed to deserialize query string: limit: {}", why)));
    }
    return std::min(value, MAX_LIMIT);
}

// application/json (with parameters) or any application/...+json.
bool is_json_type(std::string content_type)
{
    // Parameters after ';' and trailing spaces are dropped and case is folded, so
    // "Application/JSON; charset=utf-8" and "application/problem+json" both pass.
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && content_type.back() == ' ')
        content_type.pop_back();
    for (char& c : content_type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return content_type == "application/json" || (content_type.starts_with("application/") && content_type.ends_with("+json"));
}

// ordered_json keeps keys in insertion order, so the status object always reads version, scp,
// routes, counts.
json status_json(config::ProxyConfig const& config, std::vector<std::pair<std::string, std::int64_t>> const& counts)
{
    json routes = json::array();
    for (auto const& route : config.routes) {
        routes.push_back(json{ { "name", route.name }, { "enabled", route.enabled }, { "dest", dest_text(route.dest) },
            { "calling_ae_mode", config::to_string(route.calling_ae_mode) },
            { "called_ae_mode", config::to_string(route.called_ae_mode) } });
    }
    json state_counts = json::array();
    for (auto const& [state, count] : counts)
        state_counts.push_back(json{ { "state", state }, { "count", count } });
    return json{ { "version", config.version },
        { "scp", json{ { "ae_title", config.scp.ae_title }, { "bind_addr", config.scp.bind_addr }, { "port", config.scp.port } } },
        { "routes", std::move(routes) }, { "counts", std::move(state_counts) } };
}

// Compact output; invalid UTF-8 in a value is replaced rather than making dump throw.
std::string dump(json const& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Each handler captures its own copy of state; the queue, config and logs members are dereferenced
// with ->, so every copy reaches the same store, configuration and log ring.
RouteTable build_routes(ControlState const& state)
{
    // Replacements are saved and swapped under one lock, so the file and the live configuration
    // always hold the same one of two simultaneous replacements.
    auto replace_lock = std::make_shared<std::mutex>();
    RouteTable routes;

    routes.add("GET", "/", [](Call const&) {
        return Reply{ 200, "text/html; charset=utf-8", std::string(reinterpret_cast<char const*>(CONSOLE_PAGE), CONSOLE_PAGE_SIZE), {} };
    });

    routes.add("GET", "/api/status", [state](Call const&) {
        // The configuration is snapshotted once, so the reply is built from a single consistent
        // version even if a PUT replaces it meanwhile.
        config::ProxyConfig const config = state.config->snapshot();
        return with_queue([&] { return state.queue->counts_by_state(); },
            [&](auto const& counts) { return Reply::json(dump(status_json(config, counts))); });
    });

    routes.add("GET", "/api/queue", [state](Call const& call) {
        auto limit = query_limit(call);
        if (!limit)
            return limit.error();
        return with_queue([&] { return state.queue->list_recent(*limit); },
            [](auto const& items) {
                json out = json::array();
                for (auto const& item : items) {
                    out.push_back(json{ { "id", item.id }, { "sop_instance_uid", item.sop_instance_uid },
                        { "route_name", item.route_name }, { "dest_key", item.dest_key },
                        { "state", queue::to_string(item.state) }, { "attempts", item.attempts },
                        { "error", item.error ? json(*item.error) : json(nullptr) } });
                }
                return Reply::json(dump(out));
            });
    });

    routes.add("POST", "/api/queue/purge", [state](Call const&) {
        return with_queue([&] { return state.queue->purge_finished(); },
            [](std::uint64_t removed) { return Reply::json(dump(json{ { "removed", removed } })); });
    });

    routes.add("POST", "/api/queue/:id/retry", [state](Call const& call) {
        auto id = path_id(call);
        if (!id)
            return id.error();
        // false from retry_item becomes 404, covering both an unknown id and an item already
        // forwarded.
        return with_queue([&] { return state.queue->retry_item(*id); }, [](bool changed) {
            return changed ? Reply::json(R"({"ok":true})") : Reply::text(404, "item not found or already forwarded");
        });
    });

    routes.add("DELETE", "/api/queue/:id", [state](Call const& call) {
        auto id = path_id(call);
        if (!id)
            return id.error();
        return with_queue([&] { return state.queue->delete_item(*id); },
            [](bool changed) { return changed ? Reply::json(R"({"ok":true})") : Reply::text(404, "item not found"); });
    });

    routes.add("GET", "/api/config", [state](Call const&) {
        // Parsed and dumped again so the configuration comes out in the same compact form as the
        // other replies.
        return Reply::json(dump(json::parse(config::to_json_text(state.config->snapshot()))));
    });

    // Checks run in order: wrong Content-Type gives 415, bad JSON syntax 400, a document of the
    // wrong shape 422, failed validation 400. Only then is the file saved and the live
    // configuration swapped.
    routes.add("PUT", "/api/config", [state, replace_lock](Call const& call) {
        if (!is_json_type(call.header("Content-Type")))
            return Reply::text(415, "Expected request with `Content-Type: application/json`");
        auto config = config::read_config_document(*call.body);
        if (!config) {
            if (config.error().fault == config::DocumentFault::Syntax)
                return Reply::text(400, "Failed to parse the request body as JSON: " + config.error().detail);
            return Reply::text(422, "Failed to deserialize the JSON body into the target type: " + config.error().detail);
        }
        if (auto valid = config::validate_config(*config); !valid)
            return Reply::text(400, valid.error().message());
        {
            std::lock_guard lock(*replace_lock);
            // Saving comes first, so a failed write returns 500 and leaves the live configuration
            // as it was.
            if (auto saved = config::save_config(state.config_path, *config); !saved)
                return Reply::text(500, saved.error().message());
            state.config->replace(std::move(*config));
        }
        log::info(TARGET, "Config updated via control-plane (hot-reloaded)");
        return Reply::json(R"({"ok":true})");
    });

    // Tests each enabled route in configuration order, calling with the proxy's own AE title
    // towards the route's host, port and AE title; disabled routes are left out of the result
    // entirely.
    routes.add("POST", "/api/echo", [state](Call const&) {
        config::ProxyConfig const config = state.config->snapshot();
        json results = json::array();
        for (auto const& route : config.routes) {
            if (!route.enabled)
                continue;
            std::expected<void, dicom::ScuError> outcome;
            // An exception from one echo is caught here, so the remaining routes are still tested
            // and reported.
            try {
                outcome = state.echo({ config.scp.ae_title, route.dest.host, route.dest.port, route.dest.ae_title });
            } catch (std::exception const& error) {
                outcome = std::unexpected(dicom::ScuError::join(fmt::format("task panicked: {}", error.what())));
            }
            results.push_back(json{ { "route", route.name }, { "dest", dest_text(route.dest) }, { "ok", outcome.has_value() },
                { "detail", outcome ? std::string("C-ECHO ok") : outcome.error().message() } });
        }
        return Reply::json(dump(results));
    });

    routes.add("GET", "/api/logs", [state](Call const&) {
        json lines = json::array();
        // The snapshot is a copy, so its lines are moved into the array.
        for (auto& line : state.logs->snapshot())
            lines.push_back(std::move(line));
        return Reply::json(dump(lines));
    });
    return routes;
}

bool is_loopback_literal(std::string_view raw_host)
{
    // Host names compare without regard to case.
    std::string host(raw_host);
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".localhost"))
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The host part of a Host header: "name", "name:port", "[v6]" or "[v6]:port".
std::string host_part(std::string const& header)
{
    if (header.starts_with('[')) {
        auto close = header.find(']');
        return close == std::string::npos ? header : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

// A page from another site must not be able to change the proxy: a write whose Origin names
// another origin than this server is refused, and while the server is bound to loopback only
// loopback host names are answered, so a DNS name rebound to 127.0.0.1 cannot reach it.
std::optional<Reply> refuse_cross_site(httplib::Request const& req, bool loopback_only)
{
    // An absent Host header skips the loopback-name check.
    std::string const host = req.get_header_value("Host");
    if (loopback_only && !host.empty() && !is_loopback_literal(host_part(host)))
        return Reply::text(403, fmt::format("refused: host '{}' is not a loopback name", host));
    bool const writes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (writes && req.has_header("Origin")) {
        std::string const origin = req.get_header_value("Origin");
        if (host.empty() || origin != "http://" + host)
            return Reply::text(403, fmt::format("refused: cross-origin request from '{}'", origin));
    }
    return std::nullopt;
}

void send(httplib::Response& res, Reply const& reply)
{
    // A Reply with an empty content type sets status and headers only and leaves the response body
    // empty.
    res.status = reply.status;
    for (auto const& [name, value] : reply.headers)
        res.set_header(name, value);
    if (!reply.content_type.empty())
        res.set_content(reply.body, reply.content_type.c_str());
}

// The first address the bind text resolves to that can be bound; its error otherwise.
std::expected<std::string, std::string> bindable_address(std::string const& bind, std::uint16_t port)
{
    // Each resolved address gets a trial socket that is bound and closed at once; SO_REUSEADDR
    // lets a port in TIME_WAIT still count as free.
    auto addresses = core::resolve(bind, port, core::Resolve::ForBinding);
    if (!addresses || addresses->empty())
        return std::unexpected(std::string("could not resolve to any address"));
    std::string last_error;
    for (auto const& address : *addresses) {
        int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bool const ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr const*>(&address.address), address.length) == 0;
        // errno is read before close, which could overwrite it.
        int const error = errno;
        if (fd >= 0)
            ::close(fd);
        if (ok)
            return address.text;
        last_error = os_error_text(error);
    }
    // Reports the error of the last address tried.
    return std::unexpected(last_error);
}

} // namespace

std::expected<void, std::string> serve(ControlState state, config::ControlConfig const& control, core::ShutdownSignalHandle shutdown)
{
    // addr is used only in messages and logs; the address actually bound is the resolved text.
    std::string const addr = fmt::format("{}:{}", control.bind, control.port);
    auto address = bindable_address(control.bind, control.port);
    if (!address)
        return std::unexpected(address.error());

    // The routes and loopback_only are captured by reference in dispatch; they outlive every
    // request because serve joins the listener before returning.
    RouteTable const routes = build_routes(state);
    bool const loopback_only = is_loopback_literal(control.bind);

    httplib::Server server;
    server.set_payload_max_length(MAX_BODY);
    auto dispatch = [&](httplib::Request const& req, httplib::Response& res) {
        // Every answer is whole: the server library would otherwise cut a body to a Range header
        // while still answering 200, which a client takes for the complete document.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_header("Accept-Ranges", "none");
        if (auto refused = refuse_cross_site(req, loopback_only))
            return send(res, *refused);
        // An unknown path gets a bare 404 with no body; a known path with the wrong method gets
        // 405 with an Allow header.
        auto match = routes.match(req.method, req.path);
        if (std::holds_alternative<RouteTable::NotFound>(match)) {
            res.status = 404;
            return;
        }
        if (auto* not_allowed = std::get_if<RouteTable::MethodNotAllowed>(&match)) {
            res.status = 405;
            res.set_header("Allow", not_allowed->allow);
            return;
        }
        auto const& found = std::get<RouteTable::Found>(match);
        Call call;
        call.captures = found.captures;
        // These accessors hold req by reference, so a Call is valid only while its handler runs.
        call.query = [&req](std::string const& name) -> std::optional<std::string> {
            if (!req.has_param(name.c_str()))
                return std::nullopt;
            return req.get_param_value(name.c_str());
        };
        call.header = [&req](std::string const& name) { return req.get_header_value(name.c_str()); };
        call.body = &req.body;
        send(res, (*found.handler)(call));
    };
    // A request without a body (no Content-Length, not chunked) is answered before the server
    // would try to read one: the server refuses a body-less POST with 400, yet "curl -X POST"
    // sends exactly that, and these routes take no body anyway.
    server.set_pre_routing_handler([&](httplib::Request const& req, httplib::Response& res) {
        // A request with a body is left to the method handlers below, which call dispatch once the
        // body is read; otherwise dispatch runs here. Either way it runs exactly once per request.
        bool const has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        if (has_body)
            return httplib::Server::HandlerResponse::Unhandled;
        dispatch(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Every path and method goes through the one dispatcher, which owns 404 and 405.
    server.Get(R"(.*)", dispatch);
    server.Post(R"(.*)", dispatch);
    server.Put(R"(.*)", dispatch);
    server.Delete(R"(.*)", dispatch);
    server.Patch(R"(.*)", dispatch);
    server.Options(R"(.*)", dispatch);

    // Binding happens before the listener thread starts, so a bind failure is returned without
    // listening.
    if (!server.bind_to_port(*address, control.port))
        return std::unexpected(fmt::format("failed to bind {}", addr));
    log::info(TARGET, "Control-plane listening (web UI + API)", { log::field("addr", addr) });

    // finished is set however listen_after_bind returns, including on failure, so the wait loop
    // below cannot spin for ever on a server that will never run.
    std::atomic<bool> finished{ false };
    std::thread listener([&] {
        server.listen_after_bind();
        finished = true;
    });
    shutdown->wait();
    // A stop that arrives before the server has begun to listen is ignored by it, and the server
    // would then listen for ever: wait until it runs (or has ended) before stopping it.
    while (!finished && !server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // stop ends the listen loop, and join waits for the listener thread; serve returns success
    // even if listening ended on its own.
    server.stop();
    listener.join();
    return {};
}

} // namespace vevuvud::control
