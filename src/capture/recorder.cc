/*
 * Turns datagrams handed over by the data path into pcap files on a separate writer thread, with a
 * bounded ring between the two. Start checks the request, prepares ring, filter, status and first
 * file, and then opens the gate active_; OnDatagram filters, stamps and pushes; run drains the
 * ring, rotates files and closes the gate. control_ serializes Start and Stop, while mu_ guards
 * status_ and stop_ and is held for short steps, since the writer needs it too. The order at
 * either end matters: ring and filter change only after the previous writer has been joined.
 */
#include "capture/recorder.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "capture/pcap_writer.h"
#include "common/format.h"
#include "common/logger.h"

namespace brisklet::capture {

using common::Error;
namespace fs = std::filesystem;

namespace {

// How long the writer sleeps between looks at the ring: the data path never wakes it.
constexpr std::chrono::milliseconds kPoll{20};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The fields have fixed width, from year down to second, so file names compare as text in time
// order, which prune relies on.
std::string UtcStamp() {
  time_t t = time(nullptr);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// "192.0.2.7", "192.0.2.7:5000", "2001:db8::1", "[2001:db8::1]:5000" as the bare address the
// driver shows (UdpAddr::ip) and the port (-1: any).
bool ParseSenderFilter(const std::string& text, std::string& ip, int& port) {
  std::string host = text;
  port = -1;
  // from_chars stops at the first character that is no digit, so "50x" fails on the end check;
  // 65536 parses but fails the range check.
  auto portOf = [&](std::string_view p) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
  };
  // "[2001:db8::1]:5000" has its bracket at index 12: the port is read from index 14, the host is
  // the 11 characters from index 1. Without brackets, exactly one colon means IPv4 with a port;
  // two or more mean a bare IPv6 address, left whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':' || !portOf(std::string_view(host).substr(close + 2))) return false;
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    if (!portOf(std::string_view(host).substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  unsigned char buf[sizeof(in6_addr)];
  const bool v6 = host.find(':') != std::string::npos;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buf) != 1) return false;
  // OnDatagram compares addresses as text, so the filter has to be in canonical spelling:
  // "2001:DB8:0::1" becomes "2001:db8::1".
  char canon[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, buf, canon, sizeof canon);
  ip = canon;
  // An IPv4 sender reaches the socket as an IPv4-mapped address, which the driver shows as IPv4.
  if (v6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr*>(buf))) {
    inet_ntop(AF_INET, buf + 12, canon, sizeof canon);
    ip = canon;
  }
  return true;
}

bool ToIp(std::string_view text, IpAddr& out) {
  // inet_pton needs a terminated string and a string_view may lack the terminator; the zeroed
  // buffer supplies it, as the size check keeps its last byte free.
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  out = IpAddr{};
  out.v6 = text.find(':') != std::string_view::npos;
  return inet_pton(out.v6 ? AF_INET6 : AF_INET, buf, out.bytes) == 1;
}

}  // namespace

Recorder::Recorder(RecorderOptions options, metrics::Registry& registry)
    : options_(std::move(options)),
      written_(registry.GetCounter("brisklet_capture_datagrams_total",
                                   "datagrams written into capture files (POST /debug/capture)")),
      droppedMetric_(registry.GetCounter("brisklet_capture_dropped_total",
                                         "datagrams a capture left out: its queue to the file was full")) {}

// Destroying a std::thread that is still joinable ends the process, so the writer is joined here,
// before the members it uses go away.
Recorder::~Recorder() { Stop(); }

void Recorder::OnDatagram(int port, const driver::UdpAddr& from, std::span<const uint8_t> data) noexcept {
  if (!active_.load(std::memory_order_relaxed)) return;
  // Announce the push before looking again, so that whoever ends the capture either sees this
  // push coming or is seen to have ended it (both seq_cst).
  producing_.store(true, std::memory_order_seq_cst);
  // Start stores filter and ring before it sets active_, so a load that sees true here also sees
  // them complete.
  if (active_.load(std::memory_order_seq_cst) && (senderIp_.empty() || from.ip == senderIp_) &&
      (senderPort_ < 0 || from.port == senderPort_)) {
    DatagramRing::Entry e{NowNs(), static_cast<uint16_t>(port), from.port, from.ip, data};
    if (!ring_->Push(e)) {
      // dropped_ counts for the current capture and is zeroed by Start; the metric keeps counting
      // across captures.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      droppedMetric_.Inc();
    }
  }
  // Release order makes the finished push visible to run, which waits for this false before its
  // last drain.
  producing_.store(false, std::memory_order_release);
}

Error Recorder::Start(const CaptureRequest& request) {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mu_);
    if (status_.capturing) {
      return Error::New("a capture runs already, until " + common::Format("%d", status_.untilMs) + " (Unix ms)");
    }
  }
  // A capture that ran out of time leaves its thread finished but still joinable, and assigning a
  // new thread to writer_ in that state would end the process. mu_ is free by now, which the old
  // writer may need for its last lines.
  if (writer_.joinable()) writer_.join();
  if (options_.folder.empty()) return Error::New("captures are off: debug.capture.folder is not set");
  if (request.duration.count() < 1 || request.duration > options_.maxDuration) {
    return Error::Errorf("duration must be 1 to %d seconds", options_.maxDuration.count());
  }
  std::string ip;
  int port = -1;
  if (!request.sender.empty() && !ParseSenderFilter(request.sender, ip, port)) {
    return Error::New("sender is not an address (192.0.2.7, 192.0.2.7:5000, [2001:db8::1]:5000): " + request.sender);
  }
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  if (ec) return Error::New("cannot create " + options_.folder + ": " + ec.message());

  // No producer is inside OnDatagram: the last capture's end waited for it.
  if (!ring_) {
    ring_ = std::make_unique<DatagramRing>(options_.ringBytes);
  } else {
    ring_->Reset();
  }
  senderIp_ = ip;
  senderPort_ = port;
  dropped_.store(0, std::memory_order_relaxed);
  std::unique_ptr<PcapWriter> writer;
  {
    // This comes before openNext, which appends the first file's path to the fresh status.
    // Clearing stop_ undoes an earlier Stop, which would otherwise end the new capture at once.
    std::lock_guard lock(mu_);
    status_ = CaptureStatus{};
    stop_ = false;
  }
  if (Error e = openNext(writer)) return Error::New("cannot create " + e.Text());
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    status_.capturing = true;
    status_.sender = request.sender;
    status_.startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    status_.untilMs = status_.startedMs + request.duration.count() * 1000;
  }
  // The gate opens last, when ring, filter and status are ready. Datagrams pushed before the
  // thread below starts wait in the ring.
  active_.store(true, std::memory_order_seq_cst);
  logger::Infof("抓包开始: %d 秒, 发送方 %s, 文件 %s", request.duration.count(),
                request.sender.empty() ? "(全部)" : request.sender, writer->path());
  // The deadline uses the steady clock, so setting the system clock neither stretches nor cuts the
  // capture; status_.untilMs is the wall clock time for display.
  writer_ = std::thread([this, w = writer.release(), until = std::chrono::steady_clock::now() + request.duration] {
    run(std::unique_ptr<PcapWriter>(w), until);
  });
  return {};
}

CaptureStatus Recorder::Stop() {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the writer cannot miss it between testing stop_ and going to sleep. The
    // lock is released before the join, because run takes mu_ to finish.
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  return Status();
}

CaptureStatus Recorder::Status() const {
  std::lock_guard lock(mu_);
  CaptureStatus s = status_;
  // status_.dropped holds the datagrams too long to write, dropped_ those the ring had no room
  // for.
  s.dropped += dropped_.load(std::memory_order_relaxed);
  return s;
}

Error Recorder::openNext(std::unique_ptr<PcapWriter>& writer) {
  if (writer) {
    if (Error e = writer->Close()) return e;
  }
  char seq[16];
  // The number keeps rising across captures, so files opened within the same second get different
  // names. It needs no lock: Start uses it before the writer thread exists, and afterwards that
  // thread does.
  std::snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(++sequence_));
  const std::string path = (fs::path(options_.folder) / ("capture-" + UtcStamp() + "-" + seq + ".pcap")).string();
  auto w = PcapWriter::Create(path);
  if (!w) return w.error();
  writer = std::move(*w);
  {
    std::lock_guard lock(mu_);
    status_.files.push_back(path);
  }
  prune();
  return {};
}

void Recorder::prune() {
  std::vector<fs::path> captures;
  std::error_code ec;
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("capture-", 0) == 0 && name.size() > 5 && name.ends_with(".pcap")) captures.push_back(it->path());
  }
  // The names sort by time, then by sequence.
  std::sort(captures.begin(), captures.end());
  // At least one file stays even when the option is 0. With 5 captures and keep 3, i takes 0 and
  // 1; adding keep to i avoids an unsigned subtraction that would wrap when there are fewer files
  // than keep.
  const size_t keep = std::max<uint64_t>(options_.files, 1);
  for (size_t i = 0; i + keep < captures.size(); ++i) {
    fs::remove(captures[i], ec);
    std::lock_guard lock(mu_);
    std::erase(status_.files, captures[i].string());
  }
}

void Recorder::run(std::unique_ptr<PcapWriter> writer, std::chrono::steady_clock::time_point until) {
  std::string error;
  uint64_t written = 0, tooLong = 0;
  auto drain = [&] {
    DatagramRing::Entry e;
    bool any = false;
    while (error.empty() && ring_->Pop(e)) {
      any = true;
      IpAddr src, dst;
      if (!ToIp(e.senderIp, src)) continue;
      // An arrival brings the local port but no local address, so the destination stays all zeros
      // in the sender's address family.
      dst.v6 = src.v6;
      switch (writer->Write(src, e.senderPort, dst, e.port, e.timeNs, e.data)) {
        case PcapWriter::Outcome::kWritten:
          ++written;
          written_.Inc();
          break;
        case PcapWriter::Outcome::kTooLong:
          ++tooLong;
          droppedMetric_.Inc();
          break;
        case PcapWriter::Outcome::kFailed:
          error = writer->path() + ": " + std::strerror(errno);
          break;
      }
      // Checked after the write, so a file may pass the limit by part of its last record, and a
      // record is not split between files.
      if (error.empty() && writer->bytes() >= options_.fileBytes) {
        if (Error e2 = openNext(writer)) error = e2.Text();
      }
    }
    if (any && error.empty()) {
      // Whoever reads the file meanwhile sees whole records.
      if (Error e2 = writer->Flush()) error = e2.Text();
    }
    std::lock_guard lock(mu_);
    // Both are running totals of this capture, so they are assigned, not added. Ring drops stay
    // out, as Status adds them itself.
    status_.datagrams = written;
    status_.dropped = tooLong;
  };
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, kPoll, [&] { return stop_; });
      // Leaving without a drain loses nothing: the one after the loop takes what is still queued.
      if (stop_) break;
    }
    drain();
    if (!error.empty() || std::chrono::steady_clock::now() >= until) break;
  }
  // No push after this: wait out one in progress, then take what is left.
  active_.store(false, std::memory_order_seq_cst);
  while (producing_.load(std::memory_order_seq_cst)) std::this_thread::yield();
  drain();
  // The first error is kept; a failing Close is reported only if nothing failed before it.
  if (Error e = writer->Close(); e && error.empty()) error = e.Text();
  const uint64_t dropped = tooLong + dropped_.load(std::memory_order_relaxed);
  if (error.empty()) {
    logger::Infof("抓包结束: 写入 %d 个数据报, 丢弃 %d 个", written, dropped);
  } else {
    logger::Errorf("抓包中止: 写入 %d 个数据报, 丢弃 %d 个, %s", written, dropped, error);
  }
  std::lock_guard lock(mu_);
  // Cleared after the file is closed, so whoever sees capturing false can read complete files.
  status_.capturing = false;
  status_.error = error;
}

}  // namespace brisklet::capture
