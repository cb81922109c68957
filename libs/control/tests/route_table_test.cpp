/*
 * Builds one table of seven routes and checks it against a list of cases. The route a request
 * reached is identified by the reply body, because every handler answers with its own name. A case
 * with an empty handler field must come back as MethodNotAllowed with exactly the expected Allow
 * text. The closing loop covers NotFound, which the case list never produces.
 */
#include "route_table.h"

#include <gtest/gtest.h>

using vevuvud::control::Call;
using vevuvud::control::Reply;
using vevuvud::control::RouteTable;

namespace {

RouteTable table()
{
    RouteTable routes;
    // Each handler ignores its Call and returns its name as a text body.
    auto named = [](std::string name) { return [name](Call const&) { return Reply::text(200, name); }; };
    routes.add("GET", "/", named("page"));
    routes.add("GET", "/api/queue", named("list"));
    routes.add("POST", "/api/queue/purge", named("purge"));
    routes.add("POST", "/api/queue/:id/retry", named("retry"));
    routes.add("DELETE", "/api/queue/:id", named("delete"));
    routes.add("GET", "/api/config", named("get-config"));
    routes.add("PUT", "/api/config", named("put-config"));
    return routes;
}

} // namespace

TEST(RouteTable, LiteralsBeatParametersAndUnlistedMethodsNameTheAllowedOnes)
{
    RouteTable const routes = table();
    struct Case {
        std::string_view method, path;
        std::string_view handler; // "" when no handler is expected
        std::string_view allow;   // for 405
        std::string_view id;      // captured id
    };
    // The cases "-7" and "abc" show that a parameter segment captures any non-empty text. The
    // Allow texts list HEAD next to GET, and the methods appear in the order GET, HEAD, PUT.
    Case const cases[] = {
        { "GET", "/", "page", "", "" },
        { "HEAD", "/", "page", "", "" },
        { "GET", "/api/queue", "list", "", "" },
        { "POST", "/api/queue/purge", "purge", "", "" },
        { "DELETE", "/api/queue/purge", "", "POST", "" }, // never a deletion of an item called "purge"
        { "DELETE", "/api/queue/42", "delete", "", "42" },
        { "DELETE", "/api/queue/-7", "delete", "", "-7" },
        { "POST", "/api/queue/abc/retry", "retry", "", "abc" }, // the handler refuses the id, not the router
        { "GET", "/api/queue/42", "", "DELETE", "" },
        { "PATCH", "/api/config", "", "GET,HEAD,PUT", "" },
        { "POST", "/", "", "GET,HEAD", "" },
    };
    for (auto const& c : cases) {
        auto match = routes.match(c.method, c.path);
        std::string const label = std::string(c.method) + " " + std::string(c.path);
        if (!c.handler.empty()) {
            auto* found = std::get_if<RouteTable::Found>(&match);
            // ASSERT rather than EXPECT, so a wrong match kind ends the test before a null pointer
            // is dereferenced.
            ASSERT_NE(found, nullptr) << label;
            // These handlers never read the Call, so an empty one with no query or header
            // functions is enough.
            EXPECT_EQ((*found->handler)(Call{}).body, c.handler) << label;
            // Only the :id routes capture anything; the literal routes leave captures empty.
            if (!c.id.empty()) {
                EXPECT_EQ(found->captures.at("id"), c.id) << label;
            }
        } else {
            auto* refused = std::get_if<RouteTable::MethodNotAllowed>(&match);
            ASSERT_NE(refused, nullptr) << label;
            EXPECT_EQ(refused->allow, c.allow) << label;
        }
    }
    // Each of these must give NotFound and not 405: a bare prefix of routes, more segments than
    // any pattern, an empty segment where :id stands, an unknown path, and a trailing slash.
    for (std::string_view unknown : { "/api", "/api/queue/1/2/3", "/api/queue//retry", "/favicon.ico", "/api/status/" })
        EXPECT_TRUE(std::holds_alternative<RouteTable::NotFound>(routes.match("GET", unknown))) << unknown;
}
