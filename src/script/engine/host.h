// Host functions and host-backed objects: C++ code that scripts call.
//
// A host function receives a HostCall (its VM, arguments, `this`, its data value) and answers with
// a HostResult: a return value, a catchable script exception, or an uncatchable interruption of
// the whole run (no catch or finally block runs; the host call that started the run returns an
// error for which IsInterrupted() holds, carrying the reason). Throwing a C++ exception is turned
// into a script exception; it never unwinds through the engine.
//
// An exception a host function throws by message (Throw, ThrowType, Fail) names the function and
// the script line that called it: "crc.checksumModbus: <message> at parser:12:5". A script author
// who sees only the message must still find the call; interruptions are kept for the limits
// (time, memory), which a script must not be able to swallow.
//
// A host function runs in the VM (realm) it was created in, even when another VM of the same
// thread calls it. When that VM has already been released, the call fails with a script
// exception instead of reaching the C++ code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "script/engine/value.h"

namespace brisklet::script::engine {

class Vm;

class HostCall {
 public:
  Vm& vm() const { return *vm_; }
  size_t size() const;
  // True when the caller passed argument i (an explicit undefined counts as passed).
  bool Has(size_t i) const { return i < size(); }
  // Argument i, undefined when missing.
  Value Arg(size_t i) const;
  Value This() const;
  // The data value given to Vm::NewFunction.
  Value Data() const;
  // Writes "<file>:<line>:<column>" of the script code that made this call into `out` (cut to
  // fit, never allocating) and returns its length; 0 when no script code made it.
  size_t CallerText(char* out, size_t size) const;

  // Internal.
  HostCall(Vm* vm, void* args) : vm_(vm), args_(args) {}

 private:
  Vm* vm_;
  void* args_;  // JS::CallArgs*
};

class HostResult {
 public:
  enum class Kind : uint8_t { Return, Throw, ThrowType, ThrowValue, Interrupt };

  HostResult() = default;                                         // returns undefined
  HostResult(Value v) : value_(std::move(v)) {}                   // NOLINT: returns v
  static HostResult Throw(std::string message);                   // throws a script Error
  static HostResult ThrowType(std::string message);               // throws a script TypeError
  // Throws a TypeError with the error's text; a response error's code becomes the exception's
  // `code` property, so a script can tell the conversion errors apart.
  static HostResult Fail(const common::Error& error);
  static HostResult ThrowValue(Value exception);                  // throws any value
  static HostResult Interrupt(common::Error reason);              // stops the run, uncatchably

  Kind kind() const { return kind_; }
  const Value& value() const { return value_; }
  const std::string& message() const { return message_; }
  const common::Error& reason() const { return reason_; }
  int code() const { return code_; }

 private:
  Kind kind_ = Kind::Return;
  Value value_;
  std::string message_;
  common::Error reason_;
  int code_ = 0;
};

using HostFunction = std::function<HostResult(HostCall&)>;

// An object whose properties live on the host side. Scripts read, write, delete, enumerate and
// test its properties as usual; everything else (toString, hasOwnProperty, ...) comes from
// Object.prototype. Only string keys reach the host; symbol keys behave as absent.
class HostObject {
 public:
  virtual ~HostObject() = default;
  // The value of `key`, or nullopt when the object has no such property.
  virtual std::optional<Value> Get(Vm& vm, std::string_view key) = 0;
  // Stores a value. An error becomes a script Error with the error's text.
  virtual common::Error Set(Vm& vm, std::string_view key, const Value& value) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual bool Has(std::string_view key) = 0;
  // Keys in enumeration order.
  virtual std::vector<std::string> Keys() = 0;
};

}  // namespace brisklet::script::engine
