// The per-VM side of LazyGlobals and the class of every VM's global object, whose hooks make the
// lazy globals. Internal to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "script/engine/lazy_globals.h"
#include "script/engine/sm.h"
#include "script/engine/value.h"

namespace brisklet::script::engine::detail {

// The class of VM globals: the standard global hooks, plus the lazy globals of the VM that owns
// the realm (none for a VM without a table).
const JSClass* VmGlobalClass();

struct LazyState {
  enum Source : uint8_t { NotMade, Making, Made };

  LazyState(std::shared_ptr<const LazyGlobals> t, Value d)
      : table(std::move(t)),
        data(std::move(d)),
        values(table->sources().size()),
        state(table->sources().size(), NotMade),
        settled(table->entries().size(), false) {}

  std::shared_ptr<const LazyGlobals> table;
  Value data;
  std::vector<Value> values;  // per source, once made
  std::vector<uint8_t> state;  // per source
  int making = 0;              // sources being made (they nest when one reads another's name)
  // Per entry: a bound name that was defined (it is an ordinary property from then on, or was
  // deleted, either way never made again); a trigger whose sources were all made.
  std::vector<bool> settled;
};

}  // namespace brisklet::script::engine::detail
