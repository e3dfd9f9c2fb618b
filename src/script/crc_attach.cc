/*
 * Gives a VM the global `crc`, whose functions turn script arguments into bytes and a polynomial,
 * run a checksum and return it as a script number. The 16, 32 and 64-bit functions share one
 * template and differ in the cache they hold, whose table type sets the width; the Modbus one
 * takes no polynomial. A call checks its arguments before converting them, and a failure goes back
 * to the script as a HostResult.
 */
#include "script/crc_attach.h"

#include <memory>

#include "common/format.h"
#include "script/buffer.h"
#include "script/crc.h"

namespace brisklet::script {

using common::Error;
using engine::HostCall;
using engine::HostResult;
using engine::Value;

// Tries the exported host value, then the script's own string form, then a fixed placeholder, so a
// message still gets some text when both conversions fail.
std::string HostText(engine::Vm& vm, const Value& value) {
  auto any = vm.Export(value);
  if (any) return common::FormatValue(*any, true);
  auto text = vm.ToString(value);
  return text ? *text : std::string("<unprintable>");
}

std::string_view TypeName(const Value& value) {
  switch (value.type()) {
    case Value::Type::Undefined: return "undefined";
    case Value::Type::Null: return "null";
    case Value::Type::Boolean: return "boolean";
    case Value::Type::Number: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Symbol: return "symbol";
    case Value::Type::BigInt: return "bigint";
    case Value::Type::Object: return "object";
  }
  return "value";
}

namespace {

// The exception for a data argument that is not buffer-like, if it is not. Thrown, not an
// interruption: a script that checks frames of unknown senders must be able to catch it.
std::optional<HostResult> RejectNonBuffer(HostCall& call) {
  engine::Vm& vm = call.vm();
  // A missing argument reads as undefined, so a call without data is rejected here too.
  Value data = call.Arg(0);
  if (!IsBuffer(vm, data)) {
    return HostResult::ThrowType(
        common::Format("data 参数不是有效的 Buffer 对象, %+v (got %s)", HostText(vm, data), TypeName(data)));
  }
  return std::nullopt;
}

template <class Cache>
HostResult PolynomialChecksum(HostCall& call, Cache& cache) {
  using T = typename Cache::Table::value_type;
  engine::Vm& vm = call.vm();
  if (auto stop = RejectNonBuffer(call)) return *stop;
  Value poly = call.Arg(1);
  // Has(1) tells an omitted polynomial ("nothing") from one passed as undefined.
  if (!call.Has(1) || !IsValid(poly)) {
    return HostResult::ThrowType(common::Format("无效的二项式 (got %s)", call.Has(1) ? TypeName(poly) : "nothing"));
  }
  auto converted = BufferToBytes(vm, call.Arg(0));
  if (!converted) return HostResult::Fail(converted.error());
  auto number = vm.ToNumber(poly);
  if (!number) return HostResult::Fail(number.error());
  // The narrowing cast keeps the low bits: for checksum16, 0x1A001 becomes 0xA001, so both find
  // the same table.
  auto polynomial = static_cast<T>(PolynomialBits(*number));
  // A double holds integers exactly only up to 2^53, so a 64-bit checksum may reach the script
  // rounded.
  return Value::Number(static_cast<double>(cache.Checksum(*converted, polynomial)));
}

}  // namespace

Error AttachCrc(engine::Vm& vm) {
  Value crc = vm.NewObject();
  if (Error err = vm.SetGlobal("crc", crc)) return err;

  // The closures below share ownership of these caches, so tables built in one call are still
  // there for the next.
  auto c16 = std::make_shared<Crc16>();
  auto c32 = std::make_shared<Crc32>();
  auto c64 = std::make_shared<Crc64>();
  struct Fn {
    const char* name;
    engine::HostFunction fn;
    unsigned nargs;
  };
  Fn fns[] = {
      {"checksum16", [c16](HostCall& call) { return PolynomialChecksum(call, *c16); }, 2},
      {"checksum32", [c32](HostCall& call) { return PolynomialChecksum(call, *c32); }, 2},
      {"checksum64", [c64](HostCall& call) { return PolynomialChecksum(call, *c64); }, 2},
      {"checksumModbus",
       [](HostCall& call) -> HostResult {
         if (auto stop = RejectNonBuffer(call)) return *stop;
         auto bytes = BufferToBytes(call.vm(), call.Arg(0));
         if (!bytes) return HostResult::Fail(bytes.error());
         return Value::Number(CrcModbus::Checksum(*bytes));
       },
       1},
  };
  for (Fn& f : fns) {
    const std::string label = std::string("crc.") + f.name;
    // Moving fn out leaves the entry spent, so the list can be walked only once. The label is what
    // error messages start with.
    if (Error err = vm.Set(crc, f.name, vm.NewFunction(f.name, std::move(f.fn), f.nargs, Value(), label))) {
      return Error::Errorf("添加脚本执行器内置函数 crc.%s 失败, %+v", f.name, err);
    }
  }
  return {};
}

}  // namespace brisklet::script
