// Script values and host bytes: the predicates IsValid / IsBuffer and the Buffer conversions.
//
// All of them run on the thread that owns the VM. BufferToBytes returns a copy of the bytes (so
// they stay valid after the script changes or drops the buffer).
#pragma once

#include <span>

#include "common/any.h"
#include "common/error.h"
#include "script/engine/vm.h"

namespace brisklet::script {

// False for undefined, null and NaN; true for every other value (0, false and "" included).
bool IsValid(const engine::Value& value);

// True for a valid object that has a "buffer" property, own or inherited, whatever its value:
// Buffers, typed arrays, and any object with such a property.
bool IsBuffer(engine::Vm& vm, const engine::Value& value);

// The bytes a script Buffer views: its ArrayBuffer `buffer` from `offset` for `length` bytes.
// Errors (response errors, status 400): 100040007 not an object, 100040008 no "buffer",
// 100040009 "buffer" is not an ArrayBuffer, 100040010 offset/length missing or out of range; a
// script exception raised by a getter comes back as it is.
common::Result<common::Bytes> BufferToBytes(engine::Vm& vm, const engine::Value& value);

// A new script Buffer holding a copy of `bytes`, made by the VM's global Buffer.from. Errors:
// 100040011 no global Buffer, 100040012 no Buffer.from, 100040013 Buffer.from is not a
// function; an exception thrown by Buffer.from comes back as the call's error.
common::Result<engine::Value> BytesToBuffer(engine::Vm& vm, std::span<const uint8_t> bytes);

}  // namespace brisklet::script
