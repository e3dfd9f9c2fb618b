/*
 * Connects the CRC classes to the script object `crc`. A call first checks that the data is
 * buffer-like, then checks the polynomial if it takes one, copies the bytes out and returns the
 * checksum as a script number. Failures on the way become interruptions, not exceptions. Each VM
 * gets its own three table caches, which live as long as the functions that captured them.
 */
#include "script/crc_attach.h"

#include <memory>

#include "script/buffer.h"
#include "script/crc.h"

namespace brisklet::script {

using common::Error;
using engine::HostCall;
using engine::HostResult;
using engine::Value;

std::string HostText(engine::Vm& vm, const Value& value) {
  auto any = vm.Export(value);
  // If the export fails, the script's own string conversion is tried, and if that fails too a
  // fixed text stands in, so building a message cannot itself produce an error.
  if (any) return common::FormatValue(*any, true);
  auto text = vm.ToString(value);
  return text ? *text : std::string("<unprintable>");
}

namespace {

// The interruption for a data argument that is not buffer-like, if it is not.
std::optional<HostResult> RejectNonBuffer(HostCall& call) {
  engine::Vm& vm = call.vm();
  Value data = call.Arg(0);
  if (!IsBuffer(vm, data)) {
    return HostResult::Interrupt(Error::Errorf("data 参数不是有效的 Buffer 对象, %+v", HostText(vm, data)));
  }
  return std::nullopt;
}

template <class Cache>
HostResult PolynomialChecksum(HostCall& call, Cache& cache) {
  using T = typename Cache::Table::value_type;
  engine::Vm& vm = call.vm();
  if (auto stop = RejectNonBuffer(call)) return *stop;
  Value poly = call.Arg(1);
  if (!call.Has(1) || !IsValid(poly)) return HostResult::Interrupt(Error::New("无效的二项式"));
  auto converted = BufferToBytes(vm, call.Arg(0));
  if (!converted) return HostResult::Interrupt(converted.error());
  // Converting an object may run its valueOf. The bytes were copied before that, so such a script
  // cannot change what is summed.
  auto number = vm.ToNumber(poly);
  if (!number) return HostResult::Interrupt(number.error());
  // Narrowing keeps the low bits: 0x1A001 becomes 0xA001 for 16 bits.
  auto polynomial = static_cast<T>(PolynomialBits(*number));
  // Exact for 16 and 32 bits; a 64-bit checksum is rounded to the nearest double.
  return Value::Number(static_cast<double>(cache.Checksum(*converted, polynomial)));
}

}  // namespace

Error AttachCrc(engine::Vm& vm) {
  Value crc = vm.NewObject();
  if (Error err = vm.SetGlobal("crc", crc)) return err;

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
         if (!bytes) return HostResult::Interrupt(bytes.error());
         return Value::Number(CrcModbus::Checksum(*bytes));
       },
       1},
  };
  for (Fn& f : fns) {
    if (Error err = vm.Set(crc, f.name, vm.NewFunction(f.name, std::move(f.fn), f.nargs))) {
      return Error::Errorf("添加脚本执行器内置函数 crc.%s 失败, %+v", f.name, err);
    }
  }
  return {};
}

}  // namespace brisklet::script
