#include "sdk/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace brisklet::sdk {

namespace {

void Notify(const std::string& state) {
  // 0: keep NOTIFY_SOCKET for later calls. A failure to notify changes nothing for the service.
  (void)sd_notify(0, state.c_str());
}

}  // namespace

void NotifyReady(std::string_view status) { Notify("READY=1\nSTATUS=" + std::string(status)); }
void NotifyStopping(std::string_view status) { Notify("STOPPING=1\nSTATUS=" + std::string(status)); }
void NotifyStatus(std::string_view status) { Notify("STATUS=" + std::string(status)); }

}  // namespace brisklet::sdk
