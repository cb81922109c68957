/*
 * Stores route patterns split into path segments, each with one handler per method, and resolves a
 * request to the pattern that fits best. A literal segment must match exactly, while a ":name"
 * segment matches any non-empty segment and is captured under that name. The pattern with the most
 * literal segments wins. A path that fits no pattern gives NotFound, and a winning pattern without
 * the method gives MethodNotAllowed with an Allow list. HEAD is served by the GET handler.
 */
#include "route_table.h"

#include <algorithm>

namespace vevuvud::control {

namespace {

// "/api/queue/7/retry" gives {"api","queue","7","retry"}, while "/" and "" give no segments.
// "/api/" gives {"api",""}, so a trailing slash does not fit "/api", and "a//b" keeps its empty
// middle segment.
std::vector<std::string> split_path(std::string_view path)
{
    std::vector<std::string> segments;
    std::size_t at = path.starts_with('/') ? 1 : 0;
    if (at >= path.size())
        return segments;
    while (true) {
        std::size_t slash = path.find('/', at);
        segments.emplace_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos)
            break;
        at = slash + 1;
    }
    return segments;
}

// How well a route's pattern fits: nullopt when it does not; otherwise the number of literal
// segments, so the most literal route wins.
std::optional<int> fit(std::vector<std::string> const& pattern, std::vector<std::string> const& segments)
{
    // For "/api/queue/purge", pattern "/api/queue/purge" fits with 3 and "/api/queue/:id" with 2,
    // so the purge route wins.
    if (pattern.size() != segments.size())
        return std::nullopt;
    int literal = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i].starts_with(':')) {
            // An empty segment never fills a capture, so "/api/queue//retry" fits no ":id"
            // pattern.
            if (segments[i].empty())
                return std::nullopt;
            continue;
        }
        if (pattern[i] != segments[i])
            return std::nullopt;
        ++literal;
    }
    return literal;
}

} // namespace

void RouteTable::add(std::string method, std::string_view pattern, Handler handler)
{
    auto segments = split_path(pattern);
    // Patterns are compared segment by segment, so adding another method to the same pattern
    // shares one Route, and re-adding a method replaces its handler.
    auto existing = std::ranges::find_if(m_routes, [&](Route const& r) { return r.segments == segments; });
    if (existing == m_routes.end())
        existing = m_routes.insert(m_routes.end(), Route{ std::move(segments), {} });
    existing->handlers[std::move(method)] = std::move(handler);
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const
{
    auto const segments = split_path(path);
    Route const* best = nullptr;
    int best_fit = -1;
    for (Route const& route : m_routes) {
        // The comparison is strict, so among equally good fits the route added first wins.
        if (auto f = fit(route.segments, segments); f && *f > best_fit) {
            best = &route;
            best_fit = *f;
        }
    }
    if (!best)
        return NotFound{};

    std::string const wanted = method == "HEAD" ? std::string("GET") : std::string(method);
    auto handler = best->handlers.find(wanted);
    if (handler == best->handlers.end()) {
        std::string allow;
        // Lists the winning route's methods in the handler container's order, with HEAD after GET.
        // A route with only POST gives "POST" and one with GET gives "GET,HEAD".
        for (auto const& [name, h] : best->handlers) {
            allow += allow.empty() ? name : "," + name;
            if (name == "GET")
                allow += ",HEAD";
        }
        return MethodNotAllowed{ allow };
    }
    // The handler pointer points into this table and stays valid only while no route is added.
    Found found{ &handler->second, {} };
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
        if (best->segments[i].starts_with(':'))
            found.captures[best->segments[i].substr(1)] = segments[i];
    }
    return found;
}

} // namespace vevuvud::control
