// The api object: the global `apilib` of every VM, with SleepMill(milliseconds).
#pragma once

#include "script/engine/vm.h"

namespace brisklet::script {

// A script object for the api object, in `vm`. SleepMill converts its argument to an integer and
// blocks the calling thread that many milliseconds (0 or less: returns at once). A sleep ends
// early when the run is being stopped (time limit, Interrupter), so it cannot outlast the run.
engine::Value NewApiObject(engine::Vm& vm);

}  // namespace brisklet::script
