/*
 * Answers the pprof paths with data from gperftools, tcmalloc, /proc and the dynamic linker. A CPU
 * profile occupies its handler thread for the whole duration, guarded by a process-wide lock and
 * cut short by the shared stop flag or a client that leaves. The heap and growth profiles depend
 * on tcmalloc being built in, and otherwise explain themselves with a 501. Symbol lookup turns
 * addresses into names for a tool running elsewhere. Registration goes from specific paths to a
 * catch-all, and that order matters.
 */
#include "entry/pprof_handlers.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "entry/http_listener.h"

#if BRISKLET_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace brisklet::entry {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

// Reads to the end of the stream without asking for a size, which suits /proc files, whose
// reported size is zero. A file that cannot be opened yields an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void NotImplemented(httplib::Response& res, const std::string& why) {
  res.status = 501;
  res.set_content(why + "\n", kText);
}

void Index(const httplib::Request&, httplib::Response& res) {
  static const char* kPage = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles this process provides:<br>
<table>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile. Add seconds=N to choose the duration (1 to 3600, default 30; one profile at a time). Read it with "pprof &lt;binary&gt; &lt;file&gt;".</td></tr>
<tr><td><a href="heap">heap</a></td><td>A sample of live heap allocations (start the process with TCMALLOC_SAMPLE_PARAMETER=524288 to enable sampling).</td></tr>
<tr><td><a href="growth">growth</a></td><td>Stack traces of the allocations that grew the heap.</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of this process, arguments separated by NUL bytes.</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Address to function name lookup (POST addresses joined by +).</td></tr>
</table>
<br>
Not available in this process (answer 501): trace, goroutine, allocs, block, mutex, threadcreate.
</body>
</html>
)";
  res.set_content(kPage, "text/html; charset=utf-8");
}

// Longer than any profile a person waits for, short enough that a typo (seconds=36000) does not
// take the profiler for the rest of the day.
constexpr int64_t kMaxProfileSeconds = 3600;

// The profile's length from "seconds" (absent: 30), or nothing after answering 400.
std::optional<int64_t> ProfileSeconds(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("seconds")) return 30;
  const std::string v = req.get_param_value("seconds");
  int64_t s = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), s);
  // The whole text must be a number: "30s" parses as 30 but leaves the s unread and is refused, as
  // are 0 and 3601.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || s < 1 || s > kMaxProfileSeconds) {
    res.status = 400;
    res.set_content("bad seconds \"" + v + "\": want a whole number of seconds from 1 to " +
                        std::to_string(kMaxProfileSeconds) + "\n",
                    kText);
    return std::nullopt;
  }
  return s;
}

// Takes the profile while the request waits. It is an object and not a plain function because it
// carries the stop flag.
class CpuProfileHandler {
 public:
  explicit CpuProfileHandler(std::shared_ptr<std::atomic<bool>> stopping) : stopping_(std::move(stopping)) {}

  void operator()(const httplib::Request& req, httplib::Response& res) const {
    const std::optional<int64_t> seconds = ProfileSeconds(req, res);
    // The 400 answer has already been written.
    if (!seconds) return;
    static std::mutex running;  // the profiler is process-wide
    // Trying instead of waiting gives a second request its 409 at once and does not tie up another
    // handler thread. The early returns below release the lock through its destructor.
    std::unique_lock lk(running, std::try_to_lock);
    if (!lk) {
      res.status = 409;
      res.set_content("a CPU profile is already being taken; ask again when it ends\n", kText);
      return;
    }
    std::string path = (std::filesystem::temp_directory_path() / "brisklet-cpu-XXXXXX").string();
    // mkstemp creates the file and writes the unique name over the X characters in place, so path
    // holds the real name afterwards. The descriptor is not needed, as the profiler opens the file
    // by name.
    int fd = mkstemp(path.data());
    if (fd < 0) {
      res.status = 500;
      res.set_content("Could not create the CPU profile file\n", kText);
      return;
    }
    close(fd);
    if (!ProfilerStart(path.c_str())) {
      // The file already exists even though profiling did not start.
      std::remove(path.c_str());
      res.status = 500;
      res.set_content("Could not enable CPU profiling\n", kText);
      return;
    }
    // The steady clock keeps the duration right when the system time is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
    // A client that hung up reads nothing: the profiler is freed for the next one.
    while (std::chrono::steady_clock::now() < until && !stopping_->load() && !HttpListener::ClientGone()) {
      // The short sleep bounds the reaction time: a stop or a hang-up is noticed within about 100
      // ms, even in a profile of 3600 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stopping writes out the remaining samples and closes the file, so it must come before the
    // read. It also precedes the unlock, since the next request may start the profiler
    // immediately.
    ProfilerStop();
    lk.unlock();  // the next profile need not wait for this one's file to be read
    // Each request has its own file, so a profile started meanwhile cannot overwrite this one.
    std::string data = ReadWholeFile(path);
    std::remove(path.c_str());
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(data), "application/octet-stream");
  }

 private:
  // Shared ownership keeps the flag valid for as long as a registered handler can read it.
  std::shared_ptr<std::atomic<bool>> stopping_;
};

void Heap(const httplib::Request&, httplib::Response& res) {
#if BRISKLET_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // tcmalloc puts a warning there when sampling is off.
  if (sample.rfind("%warn", 0) == 0) {
    return NotImplemented(res,
                          "heap profile not available: heap sampling is off. Start brisklet with the environment "
                          "variable TCMALLOC_SAMPLE_PARAMETER set to a sampling period in bytes, such as 524288.");
  }
  res.set_content(std::move(sample), kText);
#else
  NotImplemented(res, "heap profile not available: this build does not use tcmalloc (sanitizer build).");
#endif
}

void Growth(const httplib::Request&, httplib::Response& res) {
#if BRISKLET_HAVE_TCMALLOC
  std::string stacks;
  MallocExtension::instance()->GetHeapGrowthStacks(&stacks);
  res.set_content(std::move(stacks), kText);
#else
  NotImplemented(res, "heap growth profile not available: this build does not use tcmalloc (sanitizer build).");
#endif
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  std::string cmd = ReadWholeFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL; dropping the last leaves them as separators only.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  res.set_content(std::move(cmd), kText);
}

std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  // dladdr fails for an address outside every loaded object, and leaves the name null when no
  // exported symbol fits. Both give an empty result.
  if (!dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_sname) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Plain C names do not demangle and are returned as they are.
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  // The demangled text was allocated with malloc and has been copied by now; freeing null is
  // harmless.
  std::free(demangled);
  return name;
}

// pprof asks with addresses joined by '+', in the body of a POST or as the query of a GET; a
// plain GET only learns that symbols can be looked up.
void Symbol(const httplib::Request& req, httplib::Response& res) {
  std::string input;
  if (req.method == "POST") {
    input = req.body;
  } else if (auto q = req.target.find('?'); q != std::string::npos) {
    // Takes the raw query, because parameter decoding would turn each + into a space.
    input = req.target.substr(q + 1);
  }
  // The 1 only signals that lookup works; it does not count the lines that follow.
  std::string out = "num_symbols: 1\n";
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('+', start);
    // The last address has no + after it. For "4005d0+4006a0" the words end at 6 and 13, and start
    // then becomes 14, past the size of 13.
    if (end == std::string::npos) end = input.size();
    std::string word = input.substr(start, end - start);
    start = end + 1;
    char* stop = nullptr;
    unsigned long long addr = std::strtoull(word.c_str(), &stop, 16);
    // A malformed word is skipped, and the other addresses are still answered.
    if (word.empty() || *stop != '\0') continue;
    std::string name = SymbolName(static_cast<uintptr_t>(addr));
    if (name.empty()) continue;
    // The longest text is 0x, 16 digits, a space and the terminator: 20 bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx ", addr);
    out += buf + name + "\n";
  }
  res.set_content(out, kText);
}

}  // namespace

void RegisterPprofRoutes(httplib::Server& svr, std::shared_ptr<std::atomic<bool>> stopping) {
  svr.Get("/debug/pprof/?", Index);
  svr.Get("/debug/pprof/profile", CpuProfileHandler(stopping));
  svr.Get("/debug/pprof/heap", Heap);
  svr.Get("/debug/pprof/growth", Growth);
  svr.Get("/debug/pprof/cmdline", Cmdline);
  svr.Get("/debug/pprof/symbol", Symbol);
  svr.Post("/debug/pprof/symbol", Symbol);

  svr.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    NotImplemented(res, "trace not available: execution traces are a Go runtime feature; take a CPU profile "
                        "(/debug/pprof/profile) instead.");
  });
  for (const char* name : {"goroutine", "allocs", "block", "mutex", "threadcreate"}) {
    // Each handler captures its own copy of the name, since the loop's variable is gone when
    // requests arrive.
    std::string what = name;
    svr.Get("/debug/pprof/" + what, [what](const httplib::Request&, httplib::Response& res) {
      NotImplemented(res, what + " profile not available: it is a Go runtime profile with no counterpart in "
                                 "this process. Available: profile, heap, growth, cmdline, symbol.");
    });
  }
  // httplib uses the first pattern that matches in order of registration, so this one has to stay
  // last or it would hide the GET routes after it.
  svr.Get("/debug/pprof/.*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Unknown profile\n", kText);
  });
}

}  // namespace brisklet::entry
