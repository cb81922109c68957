/*
 * Resolves a host and numeric port to TCP stream addresses with getaddrinfo. It keeps only the
 * IPv4 and IPv6 results, each with a copy of its sockaddr, its length and its printable address
 * text.
 */
#include "vevuvud/core/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace vevuvud::core {

std::expected<std::vector<ResolvedAddress>, std::string> resolve(std::string const& host, std::uint16_t port, Resolve purpose)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always the decimal port, so AI_NUMERICSERV stops getaddrinfo from looking it
    // up as a service name.
    hints.ai_flags = AI_NUMERICSERV | (purpose == Resolve::ForBinding ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    std::string const service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    // Frees the result list on every path out of the function.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);

    std::vector<ResolvedAddress> addresses;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        ResolvedAddress resolved;
        resolved.family = ai->ai_family;
        resolved.length = static_cast<socklen_t>(ai->ai_addrlen);
        // Copies the address so it outlives the list that is freed on return.
        std::memcpy(&resolved.address, ai->ai_addr, ai->ai_addrlen);
        char text[INET6_ADDRSTRLEN] = {};
        void const* raw = ai->ai_family == AF_INET ? static_cast<void const*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                                   : static_cast<void const*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        ::inet_ntop(ai->ai_family, raw, text, sizeof text);
        resolved.text = text;
        addresses.push_back(std::move(resolved));
    }
    // May be empty when getaddrinfo returned only other families; that still counts as success.
    return addresses;
}

} // namespace vevuvud::core
