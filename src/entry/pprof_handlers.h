// The request handlers of the profiling endpoint (pprof_server.h), one per profile kind.
#pragma once

#include <atomic>
#include <memory>

namespace httplib {
class Server;
}

namespace brisklet::entry {

// Registers every /debug/pprof/ route on `svr`. A running CPU profile ends early once `stopping`
// turns true.
void RegisterPprofRoutes(httplib::Server& svr, std::shared_ptr<std::atomic<bool>> stopping);

}  // namespace brisklet::entry
