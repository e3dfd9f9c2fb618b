// The instance configuration of a start request, as the driver reads it: decoding, the log-line
// forms of what was decoded, the merge of table and device data points and the device registry
// that script results are looked up in.
//
// Properties: a failed decode says why; every device of the registry is found again under its
// custom id in its table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "driver/device_mgr.h"
#include "driver/instance_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  fuzzsupport::QuietLogs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto instance = driver::DecodeDriverInstance(text);
  if (!instance) {
    FUZZ_CHECK(!instance.error().Text().empty(), "a refused configuration without a reason");
    return 0;
  }

  size_t formatted = 0;
  for (const driver::Model& table : instance->Models) {
    for (const driver::Device& device : table.Devices) {
      formatted += driver::FormatValue(device, true).size() + driver::FormatValue(device, false).size();
    }
    for (const driver::Command& command : table.Config.Commands) formatted += driver::FormatValue(command, true).size();
  }
  (void)formatted;

  auto registry = driver::BuildDeviceMgr(common::Context::Background(), std::move(instance->Models));
  for (const driver::RegisteredDevice& device : registry->devices()) {
    const std::string cid(device.CustomId);
    const std::string id(device.Id);
    const std::string& table = device.ModelId();
    const driver::RegisteredDevice* found = registry->GetDeviceWithTable(table, cid);
    FUZZ_CHECK(found != nullptr, "device %s of table %s not found under custom id '%s'", id.c_str(), table.c_str(),
               cid.c_str());
    FUZZ_CHECK(found->CustomId == cid && found->ModelId() == table,
               "custom id '%s' in table %s gave device %s of table %s", cid.c_str(), table.c_str(),
               std::string(found->Id).c_str(), found->ModelId().c_str());
    FUZZ_CHECK(!registry->GetDevice(cid).empty(), "custom id '%s' has no devices", cid.c_str());
  }
  return 0;
}
