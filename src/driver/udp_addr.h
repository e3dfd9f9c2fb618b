// UdpAddr: the sender of a datagram in the forms scripts and log lines use.
//
// The socket listens on every local address of both families, so IPv4 senders arrive as
// IPv4-mapped IPv6 addresses; they are shown as plain IPv4 (192.0.2.7:5000), IPv6 senders in
// brackets ([2001:db8::1]:5000).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace brisklet::driver {

struct UdpAddr {
  std::string ip;    // bare address: 192.0.2.7, 2001:db8::1
  uint16_t port = 0;
  std::string text;  // host:port: 192.0.2.7:5000, [2001:db8::1]:5000; empty when unknown

  // The address of a socket address of family AF_INET or AF_INET6; empty for anything else.
  static UdpAddr From(const sockaddr* sa, socklen_t len);
};

std::string FormatValue(const UdpAddr& a, bool plus);

}  // namespace brisklet::driver
