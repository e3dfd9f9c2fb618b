// Brisklet next to a hand-written C pipeline, as a user would compare them, in one invocation.
//
// The two pipelines turn the 11-byte sensor frame of bench/data/handler_frames.txt into the same
// point message on the same topic:
//   brisklet   the brisklet executable, started by the gateway simulator with
//              bench/data/handler_instance.json (the JavaScript handler decodes the frame);
//   reference  bench/reference_pipeline.c: one thread, poll(), each wake-up drains the socket
//              (recvmmsg until it is empty), the decoding written in C, libmosquitto publishing
//              at QoS 0 without its own thread.
// Both run side by side for the whole bench, each on its own UDP port, connected to the same
// private mosquitto. The same paced sender feeds one of them at a time with the same frames, and
// one subscriber on data/# counts and timestamps what the broker delivers.
//
//   side_by_side_bench [rounds]                        (from the build folder: bench/side_by_side_bench)
//   BENCH_ROUNDS=5 BENCH_SCALE=3 side_by_side_bench    (longer: 5 rounds, 3x the datagrams per run)
//   BENCH_SHOW_OUTPUT=1 side_by_side_bench             (brisklet's log at the end)
//   BENCH_ONLY=5k,20k side_by_side_bench               (only these measurements: 20k, 50k, unpaced,
//                                                       stepped, 5k, 1k, idle; the others are left
//                                                       out of the summary)
//   BENCH_PIN=0 side_by_side_bench                     (no pinned layout, see below)
//   BENCH_CPUS=9,8,7,6,5 side_by_side_bench            (the cores of brisklet, the reference, the
//                                                       broker, the sender and the subscriber)
//   BENCH_TAP=one|all|none side_by_side_bench          (a live tap open on brisklet for the whole
//                                                       bench: GET /debug/tap?device=meter-1, which
//                                                       one frame in 16 matches, or of every
//                                                       datagram; a reader on its own thread reads
//                                                       and discards it; none: no tap, the default)
//   BENCH_INSTANCE=... BENCH_FRAMES=...                (other files, paths relative to the source
//                                                       tree; the frames must be 11-byte sensor
//                                                       frames, the reference only decodes those)
//
// Before measuring, each pipeline publishes the message for the file's first frame; both are
// printed and compared (apart from "time"): if they differ, the two do different work.
//
// Every round runs each measurement on both pipelines, one after the other, alternating which
// goes first; the summary gives the median over the rounds, the spread (min .. max) and brisklet's
// ratio to the reference (of the medians). The defaults (3 rounds) take about five minutes.
// The layout: unless BENCH_PIN=0, each pipeline process (every thread), the broker, the sender
// and the subscriber run pinned to a core of their own (sched_setaffinity; the highest-numbered
// cores this process may use, as the lowest take most interrupts), so that none competes with
// another for a core and the figures do not depend on where the scheduler put them. The layout is
// printed at the start; with fewer than five usable cores nothing is pinned.
//
// Figures:
//
//   CPU per message @20k/s   user + system CPU time of the pipeline process (/proc/<pid>/stat,
//                            every thread) during a run paced at 20,000 datagrams/s, from its first
//                            datagram to its last delivered message, divided by the messages
//                            delivered in that run. The broker's CPU per message in the same run
//                            is printed below it: what the pipeline's publishing costs the broker.
//                            A line per run splits the pipeline's CPU by thread name; each run
//                            also gives the wake-ups per message (voluntary context switches of
//                            all the pipeline's threads), what most of the CPU goes to at low rates.
//   CPU per message @5k/s    the same in the latency run, where neither pipeline is overloaded.
//   CPU per message @1k/s    the same paced at 1,000 datagrams/s (10,000 datagrams), where the
//                            fixed cost of each wake-up and each send to the broker dominates; its
//                            latency is printed with the run.
//   idle CPU                 both pipelines' CPU (% of one core) and wake-ups per second over 3 s
//                            in which no datagram is sent, at the start of every round: what
//                            their timers cost when nothing happens.
//   delivered @20k/s, @50k/s messages the subscriber received / datagrams sent, paced at that rate
//                            (200,000 datagrams a run). "kernel drops" are the datagrams the kernel
//                            dropped at the pipeline's socket because its receive buffer was full
//                            (/proc/net/udp): the pipeline did not read them in time. The "tail"
//                            is the time from the last datagram sent to the last message delivered:
//                            a pipeline that reads faster than it publishes queues the difference
//                            and delivers it late (and holds it in memory) instead of losing it.
//   max delivered rate       200,000 datagrams sent unpaced (as fast as one socket sends; the
//                            receive buffer drops the excess): delivered messages / time from the
//                            first datagram to the last message delivered. Throughput under
//                            overload, while the sender competes for the CPU.
//   max sustained rate       the highest of the paced rates 5k, 10k, 15k, ... 100k/s (2 s each)
//                            that the pipeline kept up with: at least 99% delivered, and the median
//                            latency of the step's last quarter of datagrams at most 250 ms above
//                            that of its first quarter (no growing backlog).
//   latency p50/p99 @5k/s    paced at 5,000 datagrams/s (25,000 datagrams): the time from just
//                            before the datagram's sendto to the subscriber's read that brought its
//                            message. The frame's two spare bytes carry the low 16 bits of a
//                            sequence number; the message's "raw" field (the frame in hex) gives
//                            them back, which identifies the datagram among the last 65,536 sent.
//   peak RSS                 VmHWM of the pipeline process (/proc/<pid>/status) at the end.
//
// The machine's load matters: the sender, the subscriber, mosquitto and the pipeline all want a
// core. The load average is printed at the start and the end, and each run prints how late the
// sender was on its schedule (p99 lag). Figures only; nothing is asserted.
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "datagram_send/frames.h"
#include "gateway_sim/gateway_sim.h"
#include "bench_support/handler_inputs.h"
#include "bench_support/proc_stats.h"
#include "support/brisklet_under_gateway.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// user + system CPU seconds of a process, all its threads (fields 14 and 15 of /proc/<pid>/stat).
double CpuSeconds(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread name (/proc/<pid>/task/*/stat), threads of one name summed: where a
// pipeline's time goes. Threads that ended in between are missing.
std::map<std::string, double> ThreadCpu(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadText(task.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadText(task.path().string() + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    unsigned long long ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stoull(f);
    }
    out[name] += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

// Times the pipeline's threads went to sleep and were woken (voluntary context switches, every
// thread): on a virtual machine each costs several microseconds of CPU, so at a moderate rate the
// wake-ups per message weigh more than the work done per message.
uint64_t Wakeups(pid_t pid) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string status = ReadText(task.path().string() + "/status");
    const auto at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos && (at == 0 || status[at - 1] == '\n'))
      n += std::strtoull(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
  }
  return n;
}

// A "Vm...:" line of /proc/<pid>/status, in MiB.


std::string LoadAverage() {
  std::string s = ReadText("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------------------------
// The layout (see the header): who runs on which core.

// The cores this process may use, highest first.
std::vector<int> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// One thread (a task id; 0: the calling thread) to `cpu`.
bool PinThread(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread the process has now; the threads those start later inherit the core.
bool PinProcess(pid_t pid, int cpu) {
  bool ok = true;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ok = PinThread(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), cpu) && ok;
  }
  return ok && !ec;
}

// ---------------------------------------------------------------------------------------------
// The sender. Every datagram gets the next number of one counter for the whole bench; its low 16
// bits go into the frame's two spare bytes.

class Sender {
 public:
  Sender() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("udp socket");
  }
  ~Sender() { close(fd_); }

  // One frame as it is, without a number.
  void SendAsIs(int port, const datagramsend::Frame& frame) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    (void)sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Numbers handed out so far. A number is taken before its datagram leaves, so a message can never
  // arrive for a number the subscriber does not know yet.
  const std::atomic<uint64_t>& handedOut() const { return next_; }

  struct Result {
    uint64_t first = 0;           // number of the first datagram
    std::vector<int64_t> sentNs;  // per datagram, the time just before its sendto
    int64_t startNs = 0, endNs = 0;
    double lagP99Us = 0;  // how late the sender was on its schedule, 99th percentile
    uint64_t failures = 0;
  };

  // Sends `count` datagrams to 127.0.0.1:port cycling over `frames`, paced at `rate` per second
  // (0: as fast as the socket takes them).
  //
  // Pacing: datagram i is due at start + i/rate. The sender sleeps until that instant with an
  // absolute clock_nanosleep (1 ns timer slack, see below) and sends that one datagram, then
  // computes the next due time; it never sends a millisecond's worth at once. Only when it fell
  // behind (the thread was not scheduled in time) do the overdue datagrams leave back to back, to
  // keep the average rate; the 99th percentile of that lateness is reported with each run.
  Result Send(int port, const std::vector<datagramsend::Frame>& frames, uint64_t count, double rate) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    Result r;
    r.first = next_.load();
    r.sentNs.resize(count);
    std::vector<int64_t> lag;
    if (rate > 0) lag.resize(count);
    const double interval = rate > 0 ? 1e9 / rate : 0;
    uint8_t buf[2048];
    // The kernel stretches a sleeping thread's timers by its timer slack (50 us by default) to wake
    // it together with others; at 20 us between datagrams that would make bursts of them. Only for
    // the sending: processes started from this thread would inherit the setting.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    r.startNs = NowNs();
    for (uint64_t i = 0; i < count; ++i) {
      int64_t now = NowNs();
      if (rate > 0) {
        int64_t due = r.startNs + static_cast<int64_t>(static_cast<double>(i) * interval);
        if (now < due) {
          timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
          while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
          }
          now = NowNs();
        }
        lag[i] = now - due;
      }
      const auto& f = frames[i % frames.size()];
      size_t n = std::min(f.size(), sizeof buf);
      std::memcpy(buf, f.data(), n);
      uint64_t number = next_.fetch_add(1);
      buf[9] = static_cast<uint8_t>(number >> 8);
      buf[10] = static_cast<uint8_t>(number);
      r.sentNs[i] = now;
      if (sendto(fd_, buf, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(n)) {
        ++r.failures;
      }
    }
    r.endNs = NowNs();
    if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    if (!lag.empty()) {
      std::sort(lag.begin(), lag.end());
      r.lagP99Us = static_cast<double>(lag[std::min(lag.size() - 1, lag.size() * 99 / 100)]) / 1e3;
    }
    return r;
  }

 private:
  int fd_;
  std::atomic<uint64_t> next_{0};
};

// ---------------------------------------------------------------------------------------------
// A live tap's reader: GET /debug/tap on brisklet's operations endpoint over a plain TCP socket,
// read and thrown away as fast as it comes, as curl would, until the bench ends.

class TapReader {
 public:
  TapReader(int port, const std::string& query) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("tap: cannot connect to the operations endpoint");
    const std::string req = "GET /debug/tap?duration=3600" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("tap: write failed");
    // The headers come at once when the tap opened; a refusal is a short body and the end.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("tap: no answer");
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("tap refused: " + head);
    thread_ = std::thread([this] {
      std::vector<char> b(1 << 16);
      for (;;) {
        ssize_t n = read(fd_, b.data(), b.size());
        if (n <= 0) return;
        bytes_ += static_cast<uint64_t>(n);
      }
    });
  }
  ~TapReader() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> bytes_{0};
};

// ---------------------------------------------------------------------------------------------
// The subscriber: MQTT 3.1.1 by hand over a plain TCP socket. It reads up to 64 KiB at a time and
// takes every PUBLISH in that chunk, all stamped with the time that read returned, so a burst of
// messages costs one wake-up, not one each.

class Subscriber {
 public:
  struct Arrival {
    uint64_t number;  // the datagram's number; kNoNumber when the message has no usable "raw"
    int64_t ns;
  };
  static constexpr uint64_t kNoNumber = ~uint64_t{0};

  Subscriber(int brokerPort, const std::atomic<uint64_t>& handedOut) : handedOut_(handedOut) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(brokerPort));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("subscriber: cannot connect to the broker");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // CONNECT: clean session, keepalive 0 (the broker never expects a ping from us).
    const std::string clientId = "side-by-side-subscriber";
    std::string vh = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0};
    vh += static_cast<char>(clientId.size() >> 8);
    vh += static_cast<char>(clientId.size() & 0xff);
    vh += clientId;
    WritePacket(0x10, vh);
    if (ReadPacketType() != 0x20) throw std::runtime_error("subscriber: no CONNACK");
    // SUBSCRIBE packet id 1, data/# at QoS 0.
    const std::string filter = "data/#";
    std::string sub = {0, 1};
    sub += static_cast<char>(filter.size() >> 8);
    sub += static_cast<char>(filter.size() & 0xff);
    sub += filter;
    sub += '\0';
    WritePacket(0x82, sub);
    if (ReadPacketType() != 0x90) throw std::runtime_error("subscriber: no SUBACK");
    thread_ = std::thread([this] { Loop(); });
  }

  ~Subscriber() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  uint64_t Count() const { return count_.load(); }
  uint64_t Reads() const { return reads_.load(); }
  bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set) == 0;
  }
  // The topic and payload of the latest message.
  std::pair<std::string, std::string> Latest() {
    std::lock_guard lk(mu_);
    return latest_;
  }
  // The arrivals since the last call.
  std::vector<Arrival> Take() {
    std::lock_guard lk(mu_);
    std::vector<Arrival> out;
    out.swap(arrivals_);
    return out;
  }
  // Waits until no message came for `quiet` (at most `limit`), so a run starts on a still broker.
  void Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    uint64_t seen = Count();
    auto still = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - still < quiet) {
      std::this_thread::sleep_for(10ms);
      if (Count() != seen) {
        seen = Count();
        still = std::chrono::steady_clock::now();
      }
    }
  }

 private:
  void WritePacket(uint8_t type, const std::string& body) {
    std::string p(1, static_cast<char>(type));
    size_t len = body.size();
    do {
      uint8_t b = len % 128;
      len /= 128;
      p += static_cast<char>(len ? b | 0x80 : b);
    } while (len);
    p += body;
    if (write(fd_, p.data(), p.size()) != static_cast<ssize_t>(p.size()))
      throw std::runtime_error("subscriber: write failed");
  }

  // Reads one whole packet of the handshake and returns its type byte (flags cleared).
  int ReadPacketType() {
    auto readN = [this](void* to, size_t n) {
      auto* p = static_cast<uint8_t*>(to);
      while (n) {
        ssize_t r = read(fd_, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
      }
      return true;
    };
    uint8_t type = 0;
    if (!readN(&type, 1)) return -1;
    size_t len = 0, shift = 0;
    uint8_t b = 0;
    do {
      if (!readN(&b, 1)) return -1;
      len |= static_cast<size_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    std::vector<uint8_t> body(len);
    if (len && !readN(body.data(), len)) return -1;
    return type & 0xf0;
  }

  // The datagram number from the message's "raw" hex: bytes 9 and 10 of the frame carry its low 16
  // bits; the full number is the latest one handed out with those low bits (a message arrives well
  // before 65,536 further datagrams were sent).
  uint64_t NumberOf(std::string_view payload, uint64_t handedOut) const {
    static constexpr std::string_view key = "\"raw\":\"";
    auto at = payload.find(key);
    if (at == std::string_view::npos || handedOut == 0) return kNoNumber;
    at += key.size();
    if (payload.size() < at + 22) return kNoNumber;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    uint32_t low = 0;
    for (size_t i = at + 18; i < at + 22; ++i) {
      int v = nibble(payload[i]);
      if (v < 0) return kNoNumber;
      low = low << 4 | static_cast<uint32_t>(v);
    }
    uint64_t top = handedOut - 1;
    uint64_t back = (top - low) & 0xffff;
    return back > top ? kNoNumber : top - back;
  }

  void Loop() {
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    std::vector<Arrival> batch;
    std::pair<std::string, std::string> latest;
    for (;;) {
      if (buf.size() - have < 64 * 1024) buf.resize(buf.size() * 2);
      ssize_t n = read(fd_, buf.data() + have, 64 * 1024);
      if (n <= 0) return;
      const int64_t now = NowNs();
      ++reads_;
      const uint64_t handedOut = handedOut_.load();
      have += static_cast<size_t>(n);
      size_t pos = 0;
      for (;;) {
        // Fixed header: type byte, remaining length (1-4 bytes).
        if (have - pos < 2) break;
        size_t len = 0, shift = 0, i = pos + 1;
        bool complete = false;
        while (i < have && i < pos + 5) {
          uint8_t b = buf[i++];
          len |= static_cast<size_t>(b & 0x7f) << shift;
          shift += 7;
          if (!(b & 0x80)) {
            complete = true;
            break;
          }
        }
        if (!complete || have - i < len) break;
        const uint8_t type = buf[pos];
        if ((type & 0xf0) == 0x30 && len >= 2) {
          const uint8_t* body = buf.data() + i;
          size_t topicLen = static_cast<size_t>(body[0]) << 8 | body[1];
          size_t payloadAt = 2 + topicLen + (((type >> 1) & 3) ? 2 : 0);
          if (payloadAt <= len) {
            std::string_view payload(reinterpret_cast<const char*>(body) + payloadAt, len - payloadAt);
            batch.push_back({NumberOf(payload, handedOut), now});
            latest.first.assign(reinterpret_cast<const char*>(body) + 2, topicLen);
            latest.second.assign(payload);
          }
        }
        pos = i + len;
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      if (!batch.empty()) {
        {
          std::lock_guard lk(mu_);
          arrivals_.insert(arrivals_.end(), batch.begin(), batch.end());
          latest_ = std::move(latest);
        }
        count_ += batch.size();
        batch.clear();
      }
    }
  }

  const std::atomic<uint64_t>& handedOut_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> reads_{0};
  std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::pair<std::string, std::string> latest_;
};

// ---------------------------------------------------------------------------------------------

struct Pipeline {
  std::string name;
  pid_t pid = 0;
  int udpPort = 0;
  std::function<std::string()> output;
};

struct RunFigures {
  uint64_t sent = 0, delivered = 0, drops = 0, failures = 0;
  double sendSeconds = 0, lagP99Us = 0;
  double cpuSeconds = 0, brokerCpuSeconds = 0;
  double deliverSeconds = 0;                // first datagram to last delivered message
  double tailSeconds = 0;                   // last datagram to last delivered message
  uint64_t matched = 0;                     // messages traced back to one datagram of this run
  std::map<std::string, double> threadCpu;  // CPU seconds per thread name over the run
  uint64_t wakeups = 0;                     // voluntary context switches over the run
  double p50Ms = NAN, p99Ms = NAN, maxMs = NAN;
  double earlyP50Ms = NAN, lateP50Ms = NAN;  // median latency of the first and last quarter of the datagrams
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

RunFigures Run(const Pipeline& p, pid_t brokerPid, Sender& sender, Subscriber& sub,
               const std::vector<datagramsend::Frame>& frames, uint64_t count, double rate) {
  // A pipeline may still deliver the previous run's backlog, with pauses of up to about a second
  // between messages; those must not count in this run.
  sub.Settle(1200ms, 30s);
  sub.Take();
  RunFigures f;
  const uint64_t base = sub.Count();
  const uint64_t drops0 = benchsupport::UdpDrops(p.udpPort);
  const double cpu0 = CpuSeconds(p.pid), brokerCpu0 = CpuSeconds(brokerPid);
  const auto threads0 = ThreadCpu(p.pid);
  const uint64_t wakeups0 = Wakeups(p.pid);
  Sender::Result s = sender.Send(p.udpPort, frames, count, rate);

  // Until every message came, or none came for 2 s (the rest was dropped). CPU time is read at the
  // last progress, so the quiet wait does not count.
  double cpu1 = CpuSeconds(p.pid), brokerCpu1 = CpuSeconds(brokerPid);
  auto threads1 = ThreadCpu(p.pid);
  uint64_t wakeups1 = Wakeups(p.pid);
  uint64_t seen = sub.Count();
  auto progress = std::chrono::steady_clock::now();
  while (seen - base < count && std::chrono::steady_clock::now() - progress < 2s) {
    std::this_thread::sleep_for(5ms);
    if (uint64_t c = sub.Count(); c != seen) {
      seen = c;
      progress = std::chrono::steady_clock::now();
      cpu1 = CpuSeconds(p.pid);
      brokerCpu1 = CpuSeconds(brokerPid);
      threads1 = ThreadCpu(p.pid);
      wakeups1 = Wakeups(p.pid);
    }
  }
  auto arrivals = sub.Take();
  f.sent = count;
  f.delivered = sub.Count() - base;
  f.drops = benchsupport::UdpDrops(p.udpPort) - drops0;
  f.failures = s.failures;
  f.sendSeconds = static_cast<double>(s.endNs - s.startNs) / 1e9;
  f.lagP99Us = s.lagP99Us;
  f.cpuSeconds = cpu1 - cpu0;
  f.brokerCpuSeconds = brokerCpu1 - brokerCpu0;
  f.wakeups = wakeups1 - wakeups0;
  for (const auto& [name, seconds] : threads1) {
    auto before = threads0.find(name);
    f.threadCpu[name] = seconds - (before == threads0.end() ? 0.0 : before->second);
  }
  int64_t last = s.startNs;
  std::vector<double> latency, early, late;
  std::vector<bool> seenNumber(count);
  for (const auto& a : arrivals) {
    last = std::max(last, a.ns);
    if (a.number == Subscriber::kNoNumber || a.number < s.first || a.number >= s.first + count) continue;
    uint64_t i = a.number - s.first;
    if (seenNumber[i]) continue;
    seenNumber[i] = true;
    latency.push_back(static_cast<double>(a.ns - s.sentNs[i]) / 1e6);
    if (i < count / 4) early.push_back(latency.back());
    if (i >= count - count / 4) late.push_back(latency.back());
  }
  f.deliverSeconds = static_cast<double>(last - s.startNs) / 1e9;
  f.tailSeconds = std::max(0.0, static_cast<double>(last - s.endNs) / 1e9);
  f.matched = latency.size();
  f.p50Ms = Percentile(latency, 0.50);
  f.p99Ms = Percentile(latency, 0.99);
  f.maxMs = latency.empty() ? NAN : latency.back();
  f.earlyP50Ms = Percentile(early, 0.50);
  f.lateP50Ms = Percentile(late, 0.50);
  return f;
}

void PrintRun(int round, const Pipeline& p, const char* what, const RunFigures& f, bool latency, bool threads) {
  std::printf(
      "round %d %-9s %-13s sent %7llu in %6.2f s (%6.0f/s, p99 lag %6.0f us) | delivered %7llu (%6.2f%%) "
      "in %6.2f s = %7.0f msg/s | kernel drops %6llu",
      round, p.name.c_str(), what, static_cast<unsigned long long>(f.sent), f.sendSeconds,
      static_cast<double>(f.sent) / f.sendSeconds, f.lagP99Us, static_cast<unsigned long long>(f.delivered),
      100.0 * static_cast<double>(f.delivered) / static_cast<double>(f.sent), f.deliverSeconds,
      f.deliverSeconds > 0 ? static_cast<double>(f.delivered) / f.deliverSeconds : 0.0,
      static_cast<unsigned long long>(f.drops));
  if (f.delivered > 0)
    std::printf(" | CPU %5.2f s = %5.1f us/msg (broker %4.1f us/msg), %.2f wake-ups/msg", f.cpuSeconds,
                1e6 * f.cpuSeconds / static_cast<double>(f.delivered),
                1e6 * f.brokerCpuSeconds / static_cast<double>(f.delivered),
                static_cast<double>(f.wakeups) / static_cast<double>(f.delivered));
  if (latency) {
    std::printf(" | latency p50 %.3f p99 %.3f max %.3f ms", f.p50Ms, f.p99Ms, f.maxMs);
    if (f.matched != f.delivered)
      std::printf(" (%llu messages not traced to a datagram)",
                  static_cast<unsigned long long>(f.delivered - f.matched));
  }
  if (f.failures) std::printf(" | %llu sends failed", static_cast<unsigned long long>(f.failures));
  std::printf("\n");
  if (threads && f.threadCpu.size() > 1) {
    std::vector<std::pair<double, std::string>> busy;
    for (const auto& [name, seconds] : f.threadCpu) {
      if (seconds > 0) busy.push_back({seconds, name});
    }
    std::sort(busy.rbegin(), busy.rend());
    std::printf("        %-9s CPU by thread:", p.name.c_str());
    for (const auto& [seconds, name] : busy) std::printf(" %s %.2f s", name.c_str(), seconds);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The custom-id table of the instance, one device a line, for the reference pipeline:
// "<custom id> <project> <table> <device id>". A device without a custom id goes by its own id.
std::string DeviceTable(const std::string& instanceJson, const std::string& defaultProject) {
  auto doc = nlohmann::json::parse(instanceJson);
  std::string out;
  for (const auto& table : doc.value("tables", nlohmann::json::array())) {
    std::string project = table.value("project", defaultProject);
    if (project.empty()) project = defaultProject;
    for (const auto& device : table.value("devices", nlohmann::json::array())) {
      std::string id = device.value("id", "");
      std::string cid = id;
      if (device.contains("device") && device["device"].contains("settings")) {
        const auto& settings = device["device"]["settings"];
        if (settings.contains("customID") && settings["customID"].is_string() &&
            !settings["customID"].get<std::string>().empty())
          cid = settings["customID"].get<std::string>();
      }
      if (!id.empty()) out += cid + " " + project + " " + table.value("id", "") + " " + id + "\n";
    }
  }
  return out;
}

// Sends single datagrams until the pipeline's first message comes: its socket, its broker
// connection and the subscription are all up.
bool WarmUp(const Pipeline& p, Sender& sender, Subscriber& sub, const std::vector<datagramsend::Frame>& frames) {
  uint64_t before = sub.Count();
  for (int i = 0; i < 300 && sub.Count() == before; ++i) {
    sender.Send(p.udpPort, frames, 1, 0);
    std::this_thread::sleep_for(100ms);
  }
  return sub.Count() != before;
}

// The message a pipeline publishes for the first frame of the file, unchanged, with its topic.
std::string SampleMessage(const Pipeline& p, Sender& sender, Subscriber& sub, const datagramsend::Frame& frame) {
  sub.Settle(300ms, 10s);
  uint64_t before = sub.Count();
  sender.SendAsIs(p.udpPort, frame);
  for (int i = 0; i < 500 && sub.Count() == before; ++i) std::this_thread::sleep_for(10ms);
  if (sub.Count() == before) return "(no message)";
  auto [topic, payload] = sub.Latest();
  return topic + " " + payload;
}

// The message without its "time" value, which differs from one message to the next.
std::string WithoutTime(std::string m) {
  auto at = m.find("\"time\":");
  if (at == std::string::npos) return m;
  at += 7;
  auto end = at;
  while (end < m.size() && (std::isdigit(static_cast<unsigned char>(m[end])) || m[end] == '-')) ++end;
  return m.replace(at, end - at, "<time>");
}

struct Series {
  std::vector<double> v;
  double Median() const {
    if (v.empty()) return NAN;
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
  double Min() const { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); }
  double Max() const { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }
};

enum Figure {
  kCpu,
  kBrokerCpu,
  kCpu5,
  kDelivered20,
  kDrops20,
  kTail20,
  kDelivered50,
  kDrops50,
  kTail50,
  kMaxRate,
  kSustained,
  kP50,
  kP99,
  kCpu1,
  kWakeups1,
  kWakeups5,
  kP99at1,
  kIdleCpu,
  kIdleWakeups,
  kFigures
};
constexpr const char* kFigureNames[kFigures] = {
    "CPU per message @20k/s, us", "  broker CPU per message, us", "CPU per message @5k/s, us",
    "delivered @20k/s, %",        "  kernel drops @20k/s",        "  tail after sending @20k/s, s",
    "delivered @50k/s, %",        "  kernel drops @50k/s",        "  tail after sending @50k/s, s",
    "max delivered rate, msg/s",  "max sustained rate, msg/s",    "latency p50 @5k/s, ms",
    "latency p99 @5k/s, ms",      "CPU per message @1k/s, us",    "  wake-ups per message @1k/s",
    "  wake-ups per message @5k/s", "latency p99 @1k/s, ms",      "idle CPU, % of a core",
    "  idle wake-ups per second"};

// The highest of a series of paced rates the pipeline kept up with: at least 99% delivered, and
// the median latency of the step's last quarter at most 250 ms above that of its first quarter.
// A pipeline that queues what it cannot handle delivers everything, but ever later; one that holds
// every message for a while delivers late from the start, which is latency, not a lost race.
// Goes up the steps and stops at the first one it fails.
double SustainedRate(int round, const Pipeline& p, pid_t brokerPid, Sender& sender, Subscriber& sub,
                     const std::vector<datagramsend::Frame>& frames, double stepSeconds) {
  static constexpr double kSteps[] = {5000,  10000, 15000, 20000, 25000, 30000,
                                      35000, 40000, 50000, 60000, 80000, 100000};
  double kept = 0;
  std::printf("round %d %-9s stepped      ", round, p.name.c_str());
  for (double rate : kSteps) {
    const auto count = static_cast<uint64_t>(rate * stepSeconds);
    RunFigures f = Run(p, brokerPid, sender, sub, frames, count, rate);
    const double pct = 100.0 * static_cast<double>(f.delivered) / static_cast<double>(count);
    // The sequence number tells datagrams apart within 65,536 of them (0.65 s at the top step); a
    // tail much longer than that is a backlog whatever the latencies seem to say.
    const double growthMs = f.lateP50Ms - f.earlyP50Ms;
    const bool ok = pct >= 99.0 && growthMs <= 250 && f.tailSeconds <= 2;
    std::printf(" %.0fk %s", rate / 1000, ok ? "ok" : "");
    if (!ok && std::isnan(growthMs)) std::printf("%.1f%% (none of a quarter, tail %.2f s)", pct, f.tailSeconds);
    if (!ok && !std::isnan(growthMs))
      std::printf("%.1f%% (p50 %.0f -> %.0f ms, tail %.2f s)", pct, f.earlyP50Ms, f.lateP50Ms, f.tailSeconds);
    std::fflush(stdout);
    if (!ok) break;
    kept = rate;
  }
  std::printf(" -> %.0f/s\n", kept);
  std::fflush(stdout);
  return kept;
}

struct IdleFigures {
  double cpuPercent = 0, wakeupsPerSecond = 0;
};

// Both pipelines at once over `span` in which nothing is sent.
std::vector<IdleFigures> Idle(const std::vector<Pipeline>& pipelines, Subscriber& sub, std::chrono::seconds span) {
  sub.Settle(1200ms, 30s);
  std::vector<double> cpu0;
  std::vector<uint64_t> wake0;
  for (const auto& p : pipelines) {
    cpu0.push_back(CpuSeconds(p.pid));
    wake0.push_back(Wakeups(p.pid));
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<IdleFigures> out;
  for (size_t i = 0; i < pipelines.size(); ++i) {
    out.push_back({100.0 * (CpuSeconds(pipelines[i].pid) - cpu0[i]) / seconds,
                   static_cast<double>(Wakeups(pipelines[i].pid) - wake0[i]) / seconds});
  }
  return out;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  setenv("BRISKLET_BUILD_DIR", BENCH_BUILD_DIR, 0);
  const char* roundsEnv = std::getenv("BENCH_ROUNDS");
  const char* scaleEnv = std::getenv("BENCH_SCALE");
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : roundsEnv ? std::atoi(roundsEnv) : 3);
  const double scale = std::max(0.01, scaleEnv ? std::atof(scaleEnv) : 1.0);
  auto scaled = [scale](double n) { return static_cast<uint64_t>(std::max(1.0, n * scale)); };
  const uint64_t n20 = scaled(200000), n50 = scaled(200000), nMax = scaled(200000), nLatency = scaled(25000);
  const uint64_t n1 = scaled(10000);
  const double stepSeconds = 2.0 * scale;

  const auto inputs = benchsupport::ReadHandlerInputs(BENCH_SOURCE_DIR);
  if (!inputs) return 1;
  const std::string& instancePath = inputs->instancePath;
  const std::string& framesPath = inputs->framesPath;
  const std::vector<datagramsend::Frame>& frames = inputs->frames;
  for (const auto& f : frames) {
    if (f.size() < 11) {
      std::printf("%s: every frame needs the two spare bytes 9 and 10 for the sequence number\n", framesPath.c_str());
      return 1;
    }
  }
  const std::string& instance = inputs->instance;
  const std::string project = "p1";

  std::printf("side by side: brisklet (%s) and reference_pipeline, frames of %s\n", instancePath.c_str(),
              framesPath.c_str());
  std::printf(
      "%d rounds; per run %llu datagrams @20k/s, %llu @50k/s, %llu unpaced, %llu @5k/s, %llu @1k/s, steps of "
      "%.1f s; %ld CPUs, load average %s\n",
      rounds, static_cast<unsigned long long>(n20), static_cast<unsigned long long>(n50),
      static_cast<unsigned long long>(nMax), static_cast<unsigned long long>(nLatency),
      static_cast<unsigned long long>(n1), stepSeconds,
      sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  std::fflush(stdout);

  // Nagle's algorithm off on the broker's sockets too (mosquitto leaves it on by default): with it,
  // a burst of messages to the subscriber waits behind the subscriber's delayed ACK (40 ms) of
  // the burst before, whichever pipeline made the bursts.
  testsupport::Mosquitto broker(0, "allow_anonymous true\n", std::nullopt,
                                std::string(testsupport::Mosquitto::kUnlimitedQueue) + "set_tcp_nodelay true\n");
  broker.Start();
  Sender sender;
  Subscriber sub(broker.port(), sender.handedOut());

  testsupport::BriskletSetup setup;
  setup.instanceJson = instance;
  setup.mqSettings =
      "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n";
  setup.project = project;
  setup.logLevel = 3;
  const std::string tapMode = std::getenv("BENCH_TAP") ? std::getenv("BENCH_TAP") : "none";
  if (tapMode != "none" && tapMode != "one" && tapMode != "all") {
    std::printf("BENCH_TAP is one of one, all, none\n");
    return 1;
  }
  const int opsPort = testsupport::FreeTcpPort();
  if (tapMode != "none") setup.env["OPS_LISTEN"] = "127.0.0.1:" + std::to_string(opsPort);
  testsupport::BriskletUnderGateway brisklet(setup);
  if (!brisklet.WaitStarted(60s)) {
    std::printf("brisklet did not start:\n%s\n", brisklet.Output().c_str());
    return 1;
  }

  testsupport::TempDir dir;
  const std::string table = dir.Write("devices.txt", DeviceTable(instance, project));
  const int referencePort = testsupport::FreeUdpPort();
  testsupport::Process::Options ro;
  ro.argv = {REFERENCE_PIPELINE, std::to_string(referencePort), "127.0.0.1", std::to_string(broker.port()), table};
  testsupport::Process reference(ro);
  if (!reference.WaitForOutput("ready", 15s)) {
    std::printf("reference_pipeline did not connect:\n%s%s\n", reference.Stdout().c_str(), reference.Stderr().c_str());
    return 1;
  }

  std::unique_ptr<TapReader> tap;
  if (tapMode != "none") {
    for (int i = 0; i < 100 && !tap; ++i) {
      try {
        tap = std::make_unique<TapReader>(opsPort, tapMode == "one" ? "&device=meter-1" : "");
      } catch (const std::exception& e) {
        if (i == 99) {
          std::printf("%s\n", e.what());
          return 1;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    std::printf("live tap open on brisklet: %s\n", tapMode == "one" ? "device meter-1" : "every datagram");
  }

  std::vector<Pipeline> pipelines = {
      {"brisklet", brisklet.process().pid(), brisklet.udpPort(), [&] { return brisklet.Output(); }},
      {"reference", reference.pid(), referencePort, [&] { return reference.Stdout() + reference.Stderr(); }}};

  const char* pinEnv = std::getenv("BENCH_PIN");
  std::vector<int> cpus = UsableCpus();
  if (const char* chosen = std::getenv("BENCH_CPUS"); chosen && *chosen) {
    cpus.clear();
    std::istringstream in(chosen);
    for (std::string c; std::getline(in, c, ',');) cpus.push_back(std::atoi(c.c_str()));
  }
  if (pinEnv && std::string(pinEnv) == "0") {
    std::printf("layout: not pinned (BENCH_PIN=0)\n");
  } else if (cpus.size() < 5) {
    std::printf("layout: not pinned, %zu usable cores (5 needed)\n", cpus.size());
  } else {
    // The sender is this thread: pinned last, so that nothing started before inherits its core.
    const bool ok = PinProcess(pipelines[0].pid, cpus[0]) && PinProcess(pipelines[1].pid, cpus[1]) &&
                    PinProcess(broker.pid(), cpus[2]) && sub.PinTo(cpus[4]) && PinThread(0, cpus[3]);
    std::printf("layout: brisklet on cpu %d, reference %d, broker %d, sender %d, subscriber %d%s\n", cpus[0], cpus[1],
                cpus[2], cpus[3], cpus[4], ok ? "" : " (SOME PINNING FAILED)");
  }
  std::fflush(stdout);
  for (const auto& p : pipelines) {
    if (!WarmUp(p, sender, sub, frames)) {
      std::printf("%s: no message during warm-up:\n%s\n", p.name.c_str(), p.output().c_str());
      return 1;
    }
  }

  // Both must publish the same text for the same frame, or the comparison is off from the start.
  const std::string sample[2] = {SampleMessage(pipelines[0], sender, sub, frames.front()),
                                 SampleMessage(pipelines[1], sender, sub, frames.front())};
  std::printf("brisklet  publishes %s\nreference publishes %s\n%s\n\n", sample[0].c_str(), sample[1].c_str(),
              WithoutTime(sample[0]) == WithoutTime(sample[1])
                  ? "the same message apart from \"time\""
                  : "THE MESSAGES DIFFER: the figures compare different work");
  std::fflush(stdout);

  // One series per pipeline and figure; every round adds one value to each.
  Series series[2][kFigures];
  struct Measure {
    const char* what;
    uint64_t count;
    double rate;
  };
  const Measure measures[] = {{"paced 20k/s", n20, 20000},
                              {"paced 50k/s", n50, 50000},
                              {"unpaced", nMax, 0},
                              {"stepped", 0, 0},
                              {"paced 5k/s", nLatency, 5000},
                              {"paced 1k/s", n1, 1000}};
  static constexpr const char* kMeasureKeys[] = {"20k", "50k", "unpaced", "stepped", "5k", "1k", "idle"};
  constexpr int kMeasures = 6;  // the paced and stepped ones; "idle" is measured apart
  bool wanted[kMeasures + 1] = {true, true, true, true, true, true, true};
  if (const char* only = std::getenv("BENCH_ONLY"); only && *only) {
    const std::string list = std::string(",") + only + ",";
    for (int m = 0; m <= kMeasures; ++m)
      wanted[m] = list.find(std::string(",") + kMeasureKeys[m] + ",") != std::string::npos;
  }
  for (int round = 1; round <= rounds; ++round) {
    if (wanted[kMeasures]) {
      const std::vector<IdleFigures> idle = Idle(pipelines, sub, 3s);
      for (size_t i = 0; i < 2; ++i) {
        std::printf("round %d %-9s idle          CPU %.3f%% of a core, %.1f wake-ups/s\n", round,
                    pipelines[i].name.c_str(), idle[i].cpuPercent, idle[i].wakeupsPerSecond);
        series[i][kIdleCpu].v.push_back(idle[i].cpuPercent);
        series[i][kIdleWakeups].v.push_back(idle[i].wakeupsPerSecond);
      }
      std::fflush(stdout);
    }
    for (int m = 0; m < kMeasures; ++m) {
      if (!wanted[m]) continue;
      for (int k = 0; k < 2; ++k) {
        const size_t which = static_cast<size_t>((round + m + k) % 2);  // who goes first alternates
        const Pipeline& p = pipelines[which];
        auto& s = series[which];
        if (m == 3) {
          s[kSustained].v.push_back(SustainedRate(round, p, broker.pid(), sender, sub, frames, stepSeconds));
          continue;
        }
        RunFigures f = Run(p, broker.pid(), sender, sub, frames, measures[m].count, measures[m].rate);
        PrintRun(round, p, measures[m].what, f, m == 4 || m == 5, m == 0 || m == 4 || m == 5);
        const double delivered = static_cast<double>(f.delivered);
        const double pct = 100.0 * delivered / static_cast<double>(f.sent);
        switch (m) {
          case 0:
            if (f.delivered > 0) {
              s[kCpu].v.push_back(1e6 * f.cpuSeconds / delivered);
              s[kBrokerCpu].v.push_back(1e6 * f.brokerCpuSeconds / delivered);
            }
            s[kDelivered20].v.push_back(pct);
            s[kDrops20].v.push_back(static_cast<double>(f.drops));
            s[kTail20].v.push_back(f.tailSeconds);
            break;
          case 1:
            s[kDelivered50].v.push_back(pct);
            s[kDrops50].v.push_back(static_cast<double>(f.drops));
            s[kTail50].v.push_back(f.tailSeconds);
            break;
          case 2:
            if (f.deliverSeconds > 0) s[kMaxRate].v.push_back(delivered / f.deliverSeconds);
            break;
          case 4:
            if (f.delivered > 0) {
              s[kCpu5].v.push_back(1e6 * f.cpuSeconds / delivered);
              s[kWakeups5].v.push_back(static_cast<double>(f.wakeups) / delivered);
            }
            if (!std::isnan(f.p50Ms)) {
              s[kP50].v.push_back(f.p50Ms);
              s[kP99].v.push_back(f.p99Ms);
            }
            break;
          case 5:
            if (f.delivered > 0) {
              s[kCpu1].v.push_back(1e6 * f.cpuSeconds / delivered);
              s[kWakeups1].v.push_back(static_cast<double>(f.wakeups) / delivered);
            }
            if (!std::isnan(f.p99Ms)) s[kP99at1].v.push_back(f.p99Ms);
            break;
        }
      }
    }
  }

  const double hwm[2] = {benchsupport::StatusMiB(pipelines[0].pid, "VmHWM"), benchsupport::StatusMiB(pipelines[1].pid, "VmHWM")};
  const double rss[2] = {benchsupport::StatusMiB(pipelines[0].pid, "VmRSS"), benchsupport::StatusMiB(pipelines[1].pid, "VmRSS")};

  std::printf(
      "\nsummary over %d rounds: median [min .. max]; ratio = brisklet / reference (medians); load average %s\n",
      rounds, LoadAverage().c_str());
  std::printf("%-30s %30s %30s %9s\n", "", "brisklet", "reference", "ratio");
  auto cell = [](const Series& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4g [%.4g .. %.4g]", s.Median(), s.Min(), s.Max());
    return std::string(buf);
  };
  for (int fig = 0; fig < kFigures; ++fig) {
    if (series[0][fig].v.empty() && series[1][fig].v.empty()) continue;  // not measured (BENCH_ONLY)
    const double b = series[0][fig].Median(), r = series[1][fig].Median();
    char ratio[32] = "-";
    if (r != 0 && !std::isnan(r) && !std::isnan(b)) std::snprintf(ratio, sizeof ratio, "%.2f", b / r);
    std::printf("%-30s %30s %30s %9s\n", kFigureNames[fig], cell(series[0][fig]).c_str(), cell(series[1][fig]).c_str(),
                ratio);
  }
  char peak[2][64];
  for (int i = 0; i < 2; ++i) std::snprintf(peak[i], sizeof peak[i], "%.1f (now %.1f)", hwm[i], rss[i]);
  std::printf("%-30s %30s %30s %9.2f\n", "peak RSS (VmHWM), MiB", peak[0], peak[1], hwm[1] > 0 ? hwm[0] / hwm[1] : 0.0);
  std::fflush(stdout);

  if (tap) std::printf("live tap: %llu bytes read\n", static_cast<unsigned long long>(tap->bytes()));
  tap.reset();
  if (const char* show = std::getenv("BENCH_SHOW_OUTPUT"); show && *show && *show != '0')
    std::printf("brisklet's output:\n%s\n", brisklet.Output().c_str());
  std::printf("subscriber: %llu messages in %llu reads\n", static_cast<unsigned long long>(sub.Count()),
              static_cast<unsigned long long>(sub.Reads()));
  reference.Stop();
  std::printf("reference_pipeline: %s", reference.Stderr().c_str());
  return 0;
}
