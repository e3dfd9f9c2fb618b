// Views: what the driver shows of its data path to the operations endpoint, made once by main and
// shared by the two: the device view of the server that runs (a new one per configuration) and the
// live taps, which outlive configurations.
//
// Threads: any. The current view is swapped under a short lock; nothing here is on the data path.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "driver/debug/device_view.h"
#include "driver/debug/tap.h"
#include "driver/device_mgr.h"

namespace brisklet::driver::debug {

class Views {
 public:
  // `viewBytes` (debug.viewBytes) bounds each device view, `maxTaps` (debug.maxTaps) the taps open
  // at once; `project` makes the topics shown.
  Views(size_t viewBytes, size_t maxTaps, std::string project)
      : viewBytes_(viewBytes), project_(std::move(project)), taps_(TapHub::New(maxTaps, project_)) {}

  // A new device view of `devices`, not shown yet.
  std::shared_ptr<DeviceView> NewView(std::shared_ptr<const DeviceMgr> devices) const {
    return std::make_shared<DeviceView>(std::move(devices), project_, viewBytes_);
  }
  // Shows `view` from now on in place of the last one (once its server runs); null shows none.
  void Show(std::shared_ptr<DeviceView> view) {
    std::lock_guard lk(mu_);
    current_ = std::move(view);
  }
  // The view shown, or null before the first configuration.
  std::shared_ptr<DeviceView> current() const {
    std::lock_guard lk(mu_);
    return current_;
  }
  const std::shared_ptr<TapHub>& taps() const { return taps_; }

 private:
  const size_t viewBytes_;
  const std::string project_;
  const std::shared_ptr<TapHub> taps_;
  mutable std::mutex mu_;
  std::shared_ptr<DeviceView> current_;  // guarded by mu_
};

}  // namespace brisklet::driver::debug
