// The script object `crc`: checksum16/32/64(data, polynomial) and checksumModbus(data).
//
// A bad argument stops the calling script uncatchably (no catch or finally runs) with
// "data 参数不是有效的 Buffer 对象, %+v", "无效的二项式" or the Buffer conversion's response error.
#pragma once

#include "common/error.h"
#include "script/engine/vm.h"

namespace brisklet::script {

// Creates `crc` with caches of its own and stores it as the VM's global `crc`.
common::Error AttachCrc(engine::Vm& vm);

// The default text form ("%+v") of a script value as a host value, for messages.
std::string HostText(engine::Vm& vm, const engine::Value& value);

}  // namespace brisklet::script
