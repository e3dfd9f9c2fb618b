/*
 * Converts between script buffer objects and native bytes. BufferToBytes reads the object's
 * buffer, offset and length properties and extracts that range; BytesToBuffer goes the other way
 * by calling the script's global Buffer.from on a byte array. Engine errors are passed on
 * unchanged, while a value of the wrong shape gives a 400 response with its own code.
 */
#include "script/buffer.h"

#include "common/response_error.h"
#include "script/errors.h"

namespace brisklet::script {

using common::Any;
using engine::Value;

bool IsValid(const Value& value) { return !value.IsNullish() && !value.IsNaN(); }

bool IsBuffer(engine::Vm& vm, const Value& value) {
  if (!IsValid(value) || !value.IsObject()) return false;
  // Only the presence of the property is tested, and a failed lookup counts as no. An object whose
  // buffer is a number passes here but is refused by BufferToBytes.
  auto has = vm.Has(value, "buffer");
  return has.ok() && *has;
}

namespace {

// The integer value of an optional property, -1 when the object has no such property.
common::Result<int64_t> IntegerOrMinusOne(engine::Vm& vm, const Value& object, std::string_view key) {
  auto has = vm.Has(object, key);
  if (!has) return has.error();
  // -1 fails the range check in BufferToBytes, so a missing offset or length is refused, not
  // defaulted.
  if (!*has) return int64_t{-1};
  auto v = vm.Get(object, key);
  if (!v) return v.error();
  return vm.ToInteger(*v);
}

}  // namespace

common::Result<common::Bytes> BufferToBytes(engine::Vm& vm, const Value& value) {
  if (!value.IsObject()) return common::New400Response(kCodeNotObject, "参数格式非Object");
  auto has = vm.Has(value, "buffer");
  if (!has) return has.error();
  if (!*has) return common::New400Response(kCodeNoBuffer, "未找到buffer");
  auto buffer = vm.Get(value, "buffer");
  if (!buffer) return buffer.error();
  std::optional<size_t> size = vm.ArrayBufferLength(*buffer);
  if (!size) return common::New400Response(kCodeNotArrayBuffer, "参数格式非arrayBuffer");

  auto offset = IntegerOrMinusOne(vm, value, "offset");
  if (!offset) return offset.error();
  auto length = IntegerOrMinusOne(vm, value, "length");
  if (!length) return length.error();
  int64_t off = *offset, len = *length;
  auto total = static_cast<int64_t>(*size);
  // Comparing len with total - off avoids overflowing off + len. For 10 bytes, offset 4 allows
  // length 6 but not 7, and offset 10 allows only length 0.
  if (off >= 0 && len >= 0 && off <= total && len <= total - off) {
    auto bytes = vm.ArrayBufferBytes(*buffer, static_cast<size_t>(off), static_cast<size_t>(len));
    if (bytes) return std::move(*bytes);
  }
  return common::NewResponseWithField(400, "", kCodeBadRange, Any(Any::Map{{"offset", Any(off)}, {"length", Any(len)}}),
                                      "offset %d 或 length %d 超出 buffer 大小", off, len);
}

common::Result<Value> BytesToBuffer(engine::Vm& vm, std::span<const uint8_t> bytes) {
  auto cls = vm.GetGlobal("Buffer");
  if (!cls) return cls.error();
  if (cls->IsNullish()) return common::New400Response(kCodeNoBufferClass, "未加载Buffer");
  Value from;
  bool found = false;
  if (cls->IsObject()) {
    auto has = vm.Has(*cls, "from");
    if (!has) return has.error();
    if (*has) {
      auto f = vm.Get(*cls, "from");
      if (!f) return f.error();
      from = std::move(*f);
      found = true;
    }
  }
  if (!found) return common::New400Response(kCodeNoBufferFrom, "未加载Buffer from方法");
  if (!from.IsFunction()) return common::New400Response(kCodeBufferFromNotFunction, "Buffer from方法类型非FunctionCall");
  Value array = vm.NewByteArray(bytes);
  return vm.Call(from, *cls, std::span<const Value>(&array, 1));
}

}  // namespace brisklet::script
