// How often a thread of this process went to sleep of its own accord: voluntary_ctxt_switches of
// /proc/self/task/<tid>/status. A thread left waiting counts one more each time something wakes
// it, so the difference over a quiet span tells whether anything did.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace brisklet::testsupport {

// The thread named `name` (the first one found); -1 when no thread has that name.
inline long long ThreadWakes(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
    }
  }
  return -1;
}

}  // namespace brisklet::testsupport
