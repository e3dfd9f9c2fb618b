// The script object `crc`: checksum16/32/64(data, polynomial) and checksumModbus(data).
//
// A bad argument throws a TypeError the script may catch, naming the function and the calling
// line (engine/host.h): "crc.checksumModbus: data 参数不是有效的 Buffer 对象, abc (got string) at
// parser:12:5", "crc.checksum32: 无效的二项式 (got null) at ...", or the Buffer conversion's
// response error, whose code is the exception's `code`.
#pragma once

#include "common/error.h"
#include "script/engine/vm.h"

namespace brisklet::script {

// Creates `crc` with caches of its own and stores it as the VM's global `crc`.
common::Error AttachCrc(engine::Vm& vm);

// The default text form ("%+v") of a script value as a host value, for messages.
std::string HostText(engine::Vm& vm, const engine::Value& value);
// The script type of a value for messages ("string", "undefined", "object", ...).
std::string_view TypeName(const engine::Value& value);

}  // namespace brisklet::script
