/*
 * Reads CPU time, memory, start time and descriptor use of the running process and exposes them as
 * metric series. ReadProcSelf needs the stat file, the boot time, the descriptor count and the
 * limit together: if one is unavailable it returns nothing rather than a partly filled struct.
 * Each registered series calls it anew through a callback, so the values of one scrape come from
 * separate readings.
 */
#include "common/proc_self.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace brisklet::metrics {
namespace {

// The boot time (btime of /proc/stat): process start times are counted in clock ticks from it.
std::optional<double> BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which readdir lists although they are no descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor, open while it is read
}

}  // namespace

std::optional<ProcSelf> ReadProcSelf() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces or parentheses itself.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  // For "7 (a) b) S 1 ..." the last parenthesis ends the name, so f[0] is "S". Field 24 is the
  // highest one used below, hence the need for 22 entries.
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  // f[0] is field 3 (state): field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto boot = BootTimeSeconds();
  auto fds = OpenFds();
  rlimit limit{};
  if (!boot || !fds || ticks <= 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  try {
    ProcSelf p;
    // Both times are in clock ticks: at 100 a second, 250 user and 50 system ticks give 3 seconds.
    p.cpuSeconds = (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / ticks;
    p.startTimeSeconds = *boot + std::stod(f[22 - 3]) / ticks;
    p.virtualBytes = std::stod(f[23 - 3]);
    // Field 24 counts pages, while field 23 is already in bytes.
    p.residentBytes = std::stod(f[24 - 3]) * page;
    p.openFds = *fds;
    p.maxFds = limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void RegisterProcSelfSeries(Registry& registry) {
  struct Series {
    const char* name;
    const char* help;
    double ProcSelf::*field;
  };
  const Series series[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", &ProcSelf::cpuSeconds},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", &ProcSelf::residentBytes},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", &ProcSelf::virtualBytes},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       &ProcSelf::startTimeSeconds},
      {"process_open_fds", "Number of open file descriptors.", &ProcSelf::openFds},
      {"process_max_fds", "Maximum number of open file descriptors.", &ProcSelf::maxFds},
  };
  for (const Series& s : series) {
    // The member pointer is copied into the closure, because `s` and the array are gone once this
    // function returns.
    auto read = [field = s.field] {
      auto p = ReadProcSelf();
      return p ? (*p).*field : NAN;
    };
    // The suffix picks the type: a series added to the table becomes a counter only if its name
    // ends in _total.
    if (std::string_view(s.name).ends_with("_total")) {
      registry.SetCounterFunc(s.name, s.help, {}, read);
    } else {
      registry.SetGaugeFunc(s.name, s.help, {}, read);
    }
  }
}

}  // namespace brisklet::metrics
