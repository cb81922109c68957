#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vevuvud::core {

// One address a host name or literal resolved to.
struct ResolvedAddress {
    int family = AF_UNSPEC;
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text; // numeric form, without the port
};

enum class Resolve { ForConnecting, ForBinding };

// Every address of host (a name or a literal) with port, in the resolver's order. Fails with the
// resolver's text; an empty list is not an error.
std::expected<std::vector<ResolvedAddress>, std::string> resolve(std::string const& host, std::uint16_t port, Resolve purpose);

} // namespace vevuvud::core
