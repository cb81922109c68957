#pragma once

// The control plane's own routing: literal and ":name" path segments, one handler per method,
// HEAD served by the GET handler, 404 for an unknown path and 405 with Allow for a known path
// with another method. A literal segment wins over a parameter, so /api/queue/purge never
// reaches /api/queue/:id.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vevuvud::control {

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Reply json(std::string body, int status = 200) { return { status, "application/json", std::move(body), {} }; }
    static Reply text(int status, std::string body) { return { status, "text/plain; charset=utf-8", std::move(body), {} }; }
};

// What a handler sees of a request.
struct Call {
    std::map<std::string, std::string> captures; // ":name" segment values
    std::function<std::optional<std::string>(std::string const&)> query; // first value of a query parameter
    std::function<std::string(std::string const&)> header;                // empty when absent
    std::string const* body = nullptr;
};

using Handler = std::function<Reply(Call const&)>;

class RouteTable {
public:
    void add(std::string method, std::string_view pattern, Handler handler);

    struct Found {
        Handler const* handler;
        std::map<std::string, std::string> captures;
    };
    struct NotFound { };
    struct MethodNotAllowed {
        std::string allow; // e.g. "GET,HEAD"
    };
    using Match = std::variant<Found, NotFound, MethodNotAllowed>;

    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::vector<std::string> segments; // ":x" marks a parameter
        std::map<std::string, Handler> handlers;
    };
    std::vector<Route> m_routes;
};

} // namespace vevuvud::control
