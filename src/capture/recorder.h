// Recorder: captures what the UDP servers receive into pcap files (pcap_writer.h), for a while,
// on request of the operations endpoint (POST /debug/capture, capture_routes.h).
//
// The data path pays for it only while a capture runs, and then no more than one copy into a
// bounded ring (datagram_ring.h) per datagram: the script thread calls OnDatagram, which pushes
// the datagram (or counts it dropped when the ring is full) and returns; a writer thread of the
// capture's own drains the ring into the file. Without a capture, OnDatagram is one relaxed load.
//
// Files go into the capture folder (debug.capture.folder) as capture-<UTC time>-<n>.pcap; a file
// that reaches debug.capture.fileBytes is closed and the next one opened, and of the folder's
// capture files only the newest debug.capture.files stay (the oldest goes first). A capture ends
// when its time is up, on Stop, or when a file cannot be written (the status says why).
//
// Threads: OnDatagram on the script thread only (the one producer of the ring); the rest from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/datagram_ring.h"
#include "capture/pcap_writer.h"
#include "common/error.h"
#include "common/metrics.h"
#include "driver/arrival_observer.h"

namespace brisklet::capture {

struct RecorderOptions {
  std::string folder;                 // debug.capture.folder; empty: captures are off
  uint64_t fileBytes = 64u << 20;     // debug.capture.fileBytes: a file's size before the next
  uint64_t files = 10;                // debug.capture.files: capture files the folder keeps
  size_t ringBytes = 8u << 20;        // datagrams in flight between the data path and the writer
  std::chrono::seconds maxDuration{86400};
};

struct CaptureRequest {
  std::chrono::seconds duration{60};
  std::string sender;  // only datagrams from this sender: "192.0.2.7" (any port) or "192.0.2.7:5000"
};

struct CaptureStatus {
  bool capturing = false;
  std::string sender;
  int64_t startedMs = 0, untilMs = 0;  // Unix milliseconds
  uint64_t datagrams = 0;              // written into the files
  uint64_t dropped = 0;                // left out: the ring was full, or too long for an IP packet
  std::vector<std::string> files;      // written by the current (or last) capture, oldest first
  std::string error;                   // why the last capture ended early
};

class Recorder : public driver::ArrivalObserver {
 public:
  explicit Recorder(RecorderOptions options, metrics::Registry& registry = metrics::Process());
  ~Recorder() override;  // stops a running capture
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a capture. Errors: "captures are off: debug.capture.folder is not set", "a capture
  // runs already (until ...)", "duration must be 1 to N seconds", "cannot create ...".
  common::Error Start(const CaptureRequest& request);
  // Ends the running capture, if one runs (its files stay), and returns the last capture's status.
  CaptureStatus Stop();
  CaptureStatus Status() const;

  void OnDatagram(int port, const driver::UdpAddr& from, std::span<const uint8_t> data) noexcept override;

 private:
  void run(std::unique_ptr<PcapWriter> writer, std::chrono::steady_clock::time_point until);
  common::Error openNext(std::unique_ptr<PcapWriter>& writer);
  void prune();

  const RecorderOptions options_;
  metrics::Counter& written_;
  metrics::Counter& droppedMetric_;

  // What the data path reads. Set only while no producer is inside OnDatagram: a capture's end
  // waits out the push in progress (run).
  std::atomic<bool> active_{false};
  std::atomic<bool> producing_{false};
  std::string senderIp_;
  int senderPort_ = -1;  // -1: any
  std::unique_ptr<DatagramRing> ring_;
  std::atomic<uint64_t> dropped_{0};

  std::mutex control_;  // one Start or Stop at a time
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread writer_;
  CaptureStatus status_;
  uint64_t sequence_ = 0;
};

}  // namespace brisklet::capture
