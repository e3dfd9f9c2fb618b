#include "common/working_set.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// tcmalloc's C interface, where the executable links tcmalloc (weak: absent elsewhere).
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace brisklet::common::workingset {
namespace {

// The whole of a /proc file (no stdio or streams: this may run while the process exits).
std::string ReadProcFile(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return out;
}

size_t KiB(std::string_view line, std::string_view key) {
  return static_cast<size_t>(std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10)) * 1024;
}

struct Mapping {
  uintptr_t start = 0, end = 0;
  bool candidate = false;  // a private, read-only mapping of a file
  size_t rss = 0;
  bool ownPages = false;   // holds anonymous (written) pages
  bool locked = false;
};

void Drop(const Mapping& m, Trimmed& out) {
  if (!m.candidate || m.rss == 0 || m.ownPages || m.locked) return;
  if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return;
  ++out.mappings;
  out.fileBytes += m.rss;
}

}  // namespace

Trimmed Trim() {
  Trimmed out;
  const std::string smaps = ReadProcFile("/proc/self/smaps");
  std::optional<Mapping> m;
  for (size_t pos = 0; pos < smaps.size();) {
    size_t eol = smaps.find('\n', pos);
    if (eol == std::string::npos) eol = smaps.size();
    std::string_view line(smaps.data() + pos, eol - pos);
    pos = eol + 1;
    // A mapping's first line: "start-end perms offset dev inode path"; its fields follow as
    // "Key: value" lines.
    size_t dash = line.find('-'), space = line.find(' ');
    if (dash != std::string_view::npos && space != std::string_view::npos && dash < space &&
        line.find(':') > space) {
      if (m) Drop(*m, out);
      m.emplace();
      m->start = std::strtoull(std::string(line.substr(0, dash)).c_str(), nullptr, 16);
      m->end = std::strtoull(std::string(line.substr(dash + 1, space - dash - 1)).c_str(), nullptr, 16);
      std::string_view perms = line.substr(space + 1, 4);
      m->candidate = perms.size() == 4 && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' &&
                     line.find(" /") != std::string_view::npos;
      continue;
    }
    if (!m) continue;
    if (line.starts_with("Rss:")) {
      m->rss = KiB(line, "Rss:");
    } else if (line.starts_with("Anonymous:")) {
      m->ownPages = KiB(line, "Anonymous:") > 0;
    } else if (line.starts_with("VmFlags:")) {
      m->locked = line.find(" lo") != std::string_view::npos;
    }
  }
  if (m) Drop(*m, out);
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
  return out;
}

namespace {

// Never destroyed: its thread may still wait when the process exits.
struct Scheduler {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::optional<std::chrono::steady_clock::time_point> due;

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (!due) {
        cv.wait(lk);
        continue;
      }
      if (cv.wait_until(lk, *due) == std::cv_status::no_timeout) continue;  // a later one, maybe
      if (!due || std::chrono::steady_clock::now() < *due) continue;
      due.reset();
      lk.unlock();
      Trim();
      lk.lock();
    }
  }
};

// One per process, by what it does: a trim acts on the whole process's mappings, so requests from
// every part of the program merge into one.
Scheduler& TheScheduler() {
  static Scheduler* s = new Scheduler();
  return *s;
}

}  // namespace

void TrimSoon(std::chrono::milliseconds delay) {
  Scheduler& s = TheScheduler();
  std::lock_guard lk(s.mu);
  auto at = std::chrono::steady_clock::now() + delay;
  if (!s.due || *s.due < at) s.due = at;
  if (!s.started) {
    s.started = true;
    std::thread([&s] { s.Loop(); }).detach();
  }
  s.cv.notify_one();
}

}  // namespace brisklet::common::workingset
