/*
 * Turns a socket address into address text, port and a combined form, which FormatValue later
 * returns unchanged. The length is checked along with the family before the cast, so a short
 * address gives an empty result.
 */
#include "driver/udp_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace brisklet::driver {

UdpAddr UdpAddr::From(const sockaddr* sa, socklen_t len) {
  UdpAddr a;
  char buf[INET6_ADDRSTRLEN];
  if (sa == nullptr) return a;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return a;
    a.ip = buf;
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      // The last 4 of the 16 bytes hold the IPv4 address, already in the network order inet_ntop
      // expects.
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, sizeof v4);
      // The port is already set in `a`, so a new empty value is returned instead.
      if (inet_ntop(AF_INET, &v4, buf, sizeof buf) == nullptr) return {};
      a.ip = buf;
    } else {
      if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return {};
      a.ip = buf;
      a.text = "[" + a.ip + "]:" + std::to_string(a.port);
      return a;
    }
  } else {
    return a;
  }
  a.text = a.ip + ":" + std::to_string(a.port);
  return a;
}

std::string FormatValue(const UdpAddr& a, bool) { return a.text; }

}  // namespace brisklet::driver
