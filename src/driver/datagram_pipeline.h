// DatagramPipeline: what happens to one datagram, without the socket. It runs the script's
// handler in a pooled VM, maps the records it returns to configured devices and hands each Point
// to the application's WritePoints; every failure ends in the pipeline's log line, never at the
// sender.
//
// The UDP server feeds it from its socket; the script tester and the benches feed it datagrams of
// their own and read what came of them (Trace).
//
// Threads: a pipeline, like the VMs it pools, belongs to one thread: the one that calls Handle
// and Parse first (the script thread for a server). Clear drops its VMs there.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log_limit.h"
#include "common/logger.h"
#include "common/metrics.h"
#include "driver/datagram_observer.h"
#include "driver/device_mgr.h"
#include "driver/parse_result.h"
#include "driver/udp_addr.h"
#include "driver/vm_pool.h"
#include "script/engine/program.h"
#include "script/engine/vm.h"
#include "sdk/entity/driver.h"
#include "sdk/group_id.h"

namespace brisklet::driver {

namespace shared_store {
class Store;
}

class DatagramPipeline {
 public:
  // What became of one datagram, for the tools that show it.
  struct Trace {
    std::vector<ParseResult> records;   // what the handler returned
    std::vector<entity::Point> points;  // what the records became
    size_t failedWrites = 0;            // points WritePoints refused
    common::Error error;                // why the datagram was dropped, if it was
  };

  struct Limits {
    // Longest a handler call, the reading of its result or a new VM's top level may run; zero:
    // no limit.
    std::chrono::milliseconds handlerTime{0};
    // Most records one datagram's result may hold; zero: no limit.
    size_t records = 0;
    // Most bytes the result may copy out of the engine (Vm::Export's count); zero: no limit.
    size_t resultBytes = 0;
  };

  // What Limits::resultBytes is for a process: room for kResultMessages point messages of
  // `maxMessageBytes` (mq.maxMessageSize), far above what the records of one datagram (at most
  // 64 KiB) normally make, but no more than a few of the copies one large value repeated in every
  // record would cost. Without a message limit, twice the script heap (`scriptMemoryBytes`): a
  // result can hold that much without repeating anything (UTF-8 text may be half again its UTF-16
  // size).
  static constexpr size_t kResultMessages = 16;
  static size_t ResultByteLimit(uint64_t maxMessageBytes, uint64_t scriptMemoryBytes);

  // `group`: the group id its log lines and new VMs carry; it must outlive the pipeline.
  DatagramPipeline(entity::App& app, const sdk::GroupId& group, std::shared_ptr<const DeviceMgr> deviceMgr,
                   std::shared_ptr<shared_store::Store> sharedStore,
                   std::shared_ptr<const script::engine::Program> script, Limits limits);
  DatagramPipeline(const DatagramPipeline&) = delete;
  DatagramPipeline& operator=(const DatagramPipeline&) = delete;

  // One datagram: the handler, the records, WritePoints for each point, and the log lines of
  // each step. `trace`, when given, receives what came of it.
  void Handle(const UdpAddr& sender, std::span<const uint8_t> data, Trace* trace = nullptr);

  // The handler and the registry only: the Points to write, or the error that drops the datagram
  // (already logged as a warning where the pipeline logs it). `records`, when given, receives the
  // records the handler returned.
  common::Result<std::vector<entity::Point>> Parse(const UdpAddr& sender, std::span<const uint8_t> data,
                                                   std::vector<ParseResult>* records = nullptr);

  // Makes the first VM ahead of the first datagram, which then does not wait for the libraries;
  // a failure shows (and is retried) with the first datagram.
  void WarmUp();
  // Drops the pooled VMs (on the pipeline's thread).
  void Clear() { vmPool_.Clear(); }

  // From now on the pipeline's warnings and errors go through `limiter` (log_limit.h): a flood
  // of bad datagrams logs the first lines of each cause and then a count. So do the script's own
  // lines (logger, console), per call site, in the VMs made from now on.
  // Without one (the script tester), every line is written.
  void SetRepeatLimit(std::shared_ptr<logger::RepeatLimiter> limiter);
  // Writes the counts of the lines the limiter left out: those of finished intervals, or all.
  // Returns whether lines are still left out (a later flush has work).
  bool FlushSuppressed(bool all);

  // From now on every datagram is told to `observers` (datagram_observer.h), in this order; the
  // lines it causes on this thread are kept with it. On the pipeline's thread, or before it runs.
  void SetObservers(std::vector<std::shared_ptr<DatagramObserver>> observers) { observers_ = std::move(observers); }

  // From any thread: stops the script run of the pipeline in progress, if any, and fails every
  // later one at once, uncatchably, with `reason`; for a pipeline whose thread must come free
  // (a stopping server whose script does not end). For good: the pipeline runs no script again.
  void StopRuns(const common::Error& reason) { stop_->Raise(reason); }

 private:
  // Collects the lines of the datagram in hand into outcome_.
  class LineKeeper : public logger::LineObserver {
   public:
    explicit LineKeeper(DatagramOutcome& outcome) : outcome_(outcome) {}
    void Line(logger::Level level, std::string_view msg, const logger::Fields& bound,
              const logger::Fields& extra) override;

   private:
    DatagramOutcome& outcome_;
  };

  const logger::Logger& log();
  void Run(const UdpAddr& sender, std::span<const uint8_t> data, Trace* trace, DatagramOutcome* outcome);
  // Whether WritePoints took the point.
  bool Write(const logger::Logger& log, const UdpAddr& sender, const entity::Point& p, Trace* trace);

  entity::App* app_;
  const sdk::GroupId& group_;
  std::shared_ptr<const DeviceMgr> deviceMgr_;
  std::shared_ptr<shared_store::Store> sharedStore_;
  std::shared_ptr<const script::engine::Program> script_;
  const Limits limits_;
  const std::shared_ptr<script::engine::StopSignal> stop_ = std::make_shared<script::engine::StopSignal>();
  script::engine::RunOptions handlerRun_;
  VmPool vmPool_;

  // The logger of the pipeline (module "数据处理" and the group id), rebuilt when the group changes.
  std::shared_ptr<logger::RepeatLimiter> limiter_;
  uint64_t logGroupVersion_ = 0;  // GroupId::Version when log_ was built
  std::unique_ptr<logger::Logger> log_;
  std::vector<ParseResult> records_;  // reused storage of the records of one datagram
  std::vector<std::shared_ptr<DatagramObserver>> observers_;
  DatagramOutcome outcome_;  // what observers are told, its storage reused
  LineKeeper lineKeeper_{outcome_};

  metrics::Counter& handlerErrors_;
  metrics::Counter& handlerTimeouts_;
  metrics::Histogram& handlerDuration_;
  metrics::Counter& emptyResults_;
};

}  // namespace brisklet::driver
