// How often a thread of this process went to sleep of its own accord: voluntary_ctxt_switches of
// /proc/self/task/<tid>/status. A thread left waiting counts one more each time something wakes
// it, so the difference over a quiet span tells whether anything did.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace brisklet::testsupport {

// The thread whose task folder is `task` (/proc/self/task/<tid>); -1 when it has none.
inline long long TaskWakes(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

inline long long ThreadWakes(pid_t tid) { return TaskWakes("/proc/self/task/" + std::to_string(tid)); }

// The thread named `name` (the first one found); -1 when no thread has that name.
inline long long NamedThreadWakes(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return TaskWakes(e.path());
  }
  return -1;
}

}  // namespace brisklet::testsupport
