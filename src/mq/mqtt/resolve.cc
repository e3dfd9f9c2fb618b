/*
 * Turns a host name into numeric address strings with one getaddrinfo call, walking the returned
 * list once to convert each entry and drop repeats.
 */
#include "mq/mqtt/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/error.h"

namespace brisklet::mq::mqtt {

std::vector<std::string> ResolveAll(const std::string& host, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    error = common::Format("lookup %s: %s", host, gai_strerror(rc));
    return {};
  }
  std::vector<std::string> out;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    const void* addr;
    if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else {
      continue;
    }
    // Sized for the longest IPv6 text, so IPv4 fits too.
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(a->ai_family, addr, text, sizeof text)) continue;
    // A linear search rather than a set, which would lose the resolver's order.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(res);
  // On success `error` is left as the caller passed it.
  if (out.empty()) error = common::Format("lookup %s: no address", host);
  return out;
}

}  // namespace brisklet::mq::mqtt
