#include "script/api.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace brisklet::script {

using engine::HostCall;
using engine::HostResult;

engine::Value NewApiObject(engine::Vm& vm) {
  engine::Value obj = vm.NewObject();
  engine::Value sleep = vm.NewFunction(
      "SleepMill",
      [](HostCall& call) -> HostResult {
        auto ms = call.vm().ToInteger(call.Arg(0));
        if (!ms) return HostResult::Fail(ms.error());
        using Clock = std::chrono::steady_clock;
        constexpr int64_t kLongest = int64_t{400} * 24 * 3600 * 1000;  // keeps the deadline arithmetic in range
        auto end = Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(*ms, 0, kLongest));
        // Sleep in slices so that a run being stopped does not wait for the whole sleep.
        while (Clock::now() < end && !call.vm().StopRequested()) {
          auto left = end - Clock::now();
          std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
        }
        return HostResult();
      },
      1, engine::Value(), "apilib.SleepMill");
  (void)vm.Set(obj, "SleepMill", sleep);
  return obj;
}

}  // namespace brisklet::script
