// LazyGlobals: globals of a VM whose values are made the first time something needs them.
//
// Filling a VM is what costs (engine/vm.h): running a library makes thousands of objects, and
// most scripts use few of the libraries a VM offers. A lazy global looks to scripts like one
// that was defined when the VM was made: `typeof`, `in`, `hasOwnProperty`, the names listed by
// Object.getOwnPropertyNames(globalThis) or `for (k in globalThis)`, assignments and
// declarations behave the same. Its value is made the first time anything looks the name up on
// the global object (a script reading, testing, assigning, declaring, defining or deleting it,
// or the host reading it); from then on it is an ordinary own property of the global, writable,
// enumerable and configurable, as an assignment would have made it. All names bound to one
// source get the very same value. What a script can tell apart: the order in which the global's
// own keys are listed (globals not made yet come first).
//
// A trigger is a name that is not a global but that a source's code reads while it is made
// (`typeof window`, `typeof process`, ...). The first time a script looks such a name up while
// the global object has no property by that name (about to define it, or testing for it), the
// sources that read it are made first, so they see the global object the way a new VM has it.
// Lookups made while a source is being made (its own code testing for such names) set off
// nothing.
//
// A table is immutable once a VM uses it; one table serves any number of VMs on any threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "script/engine/value.h"

namespace brisklet::script::engine {

class Vm;

class LazyGlobals {
 public:
  // Makes a source's value in `vm`; `data` is the value given to Vm::SetLazyGlobals. It runs
  // inside whatever looked the name up, within that run (its time limit and memory limit
  // apply); its error fails that lookup: the script sees an exception with the error's text, and
  // an interruption stays uncatchable. A failed source is tried again at the next lookup.
  using Loader = std::function<common::Result<Value>(Vm& vm, const Value& data)>;

  // Adds a source; returns its number.
  size_t AddSource(Loader loader);
  // `name` becomes a global bound to `source`.
  void AddName(std::string name, size_t source);
  // A script looking `name` up while the global has no property by that name makes `source`
  // first. A name may trigger several sources (made in the order they were added here).
  void AddTrigger(std::string name, size_t source);

  // Called with every global name that is looked up while the global object has no property by
  // that name (the engine's own built-ins excepted), bound names and triggers included: a
  // diagnostic that tells which globals a piece of code reads. Off by default.
  void SetObserver(std::function<void(std::string_view name)> observer) { observer_ = std::move(observer); }

  // Internal: the engine's view.
  struct Entry {
    std::string name;
    bool trigger = false;
    std::vector<size_t> sources;  // one for a bound name
  };
  const std::vector<Loader>& sources() const { return sources_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const std::function<void(std::string_view)>& observer() const { return observer_; }
  // The entry of `name`, or -1.
  int Find(std::string_view name) const;

 private:
  Entry& EntryFor(std::string name, bool trigger);

  std::vector<Loader> sources_;
  std::vector<Entry> entries_;
  std::function<void(std::string_view)> observer_;
};

}  // namespace brisklet::script::engine
