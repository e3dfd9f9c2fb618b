// Telling the service manager how the service is doing (sd_notify), for a systemd unit of
// Type=notify: "ready" once start-up is complete, so that units ordered after brisklet and
// `systemctl start` wait for a service that can actually work, and "stopping" when the stop
// sequence begins. Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <string_view>

namespace brisklet::sdk {

void NotifyReady(std::string_view status);
void NotifyStopping(std::string_view status);
// "STATUS=..." alone: what `systemctl status` shows.
void NotifyStatus(std::string_view status);

}  // namespace brisklet::sdk
