// ArrivalObserver: what may look at each datagram as a server reads it, before the pipeline
// handles it (the capture of the operations endpoint, capture/recorder.h).
//
// Called on the script thread for every datagram of every server, so it must cost next to
// nothing when it has nothing to do, and never block, allocate per datagram or hand off to
// another thread.
#pragma once

#include <cstdint>
#include <span>

#include "driver/udp_addr.h"

namespace brisklet::driver {

class ArrivalObserver {
 public:
  virtual ~ArrivalObserver() = default;
  // `port`: the server's local port; `from`, `data`: the datagram, valid for the call only.
  virtual void OnDatagram(int port, const UdpAddr& from, std::span<const uint8_t> data) noexcept = 0;
};

}  // namespace brisklet::driver
