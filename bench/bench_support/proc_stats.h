// What the benches read of other processes and of the kernel, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace brisklet::benchsupport {

// Datagrams the kernel dropped because the receive buffer of the UDP socket bound to `port` was
// full (the last column of /proc/net/udp and udp6).
uint64_t UdpDrops(int port);

// A field of /proc/<pid>/status in MiB ("VmHWM", "VmRSS"); 0 when absent.
double StatusMiB(pid_t pid, const std::string& key);

}  // namespace brisklet::benchsupport
