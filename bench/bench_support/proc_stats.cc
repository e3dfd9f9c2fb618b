/*
 * Scans the text tables of /proc line by line, matching a socket by its port and a status field by
 * its name.
 */
#include "bench_support/proc_stats.h"

#include <fstream>
#include <sstream>

namespace brisklet::benchsupport {

uint64_t UdpDrops(int port) {
  uint64_t drops = 0;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, field;
      fields >> slot >> local;
      auto colon = local.rfind(':');
      // The port follows the last colon in hex, so port 5000 is listed as 1388.
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // The read that fails at the end of the line leaves field unchanged, so it still holds the
      // last column.
      while (fields >> field) {
      }
      drops += std::stoull(field);  // the last field
    }
  }
  return drops;
}

double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // With the colon in the match, a key that is only the start of a longer name is not taken.
    // stod stops at the unit, so 2048 kB gives 2.0.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

}  // namespace brisklet::benchsupport
