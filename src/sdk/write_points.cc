// Filled in by its owner.
// Until point publishing lands, points are refused so the program links and runs.
#include "sdk/app.h"

namespace sdk {

Error Application::WritePoints(const entity::Point&) { return Error::New("point publishing is not available yet"); }

Error Application::writePoints(const Context&, const std::string&, const entity::Point&) {
  return Error::New("point publishing is not available yet");
}

}  // namespace sdk
