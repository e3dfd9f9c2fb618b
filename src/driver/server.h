// Server: the data path of one configuration. Its UdpListener reads the datagrams of one port, in
// batches, on an event loop (the process's script thread, script_thread.h), and its
// DatagramPipeline turns each into points for the application's WritePoints, strictly one after
// another, in arrival order; failures end in a log line and never reach the sender. A server is
// started once and stopped once; Start of the driver builds a new one for every configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/log_limit.h"
#include "common/logger.h"
#include "driver/arrival_observer.h"
#include "driver/datagram_observer.h"
#include "driver/datagram_pipeline.h"
#include "driver/device_mgr.h"
#include "driver/parse_result.h"
#include "driver/udp_addr.h"
#include "driver/udp_listener.h"
#include "script/engine/program.h"
#include "script/engine/vm.h"
#include "sdk/entity/driver.h"
#include "sdk/group_id.h"

namespace brisklet::driver {

namespace shared_store {
class Store;
}

struct ServerOptions {
  // Longest a handler call (or a new VM's top level) may run; zero: no limit.
  std::chrono::milliseconds handlerTimeLimit{0};
  // Receive buffer to ask the kernel for, in bytes (it may give less); 0 keeps the default.
  int64_t readBuffer = 0;
  // Most records one datagram's result may hold; 0: no limit.
  size_t maxRecords = 0;
  // Most bytes one datagram's result may copy out of the engine (DatagramPipeline::ResultByteLimit);
  // 0: no limit.
  size_t maxResultBytes = 0;
  // Where the data path's warnings and errors are limited (log_limit.h): a bad sender or script
  // repeats the same warning for every datagram. Null: every line is written.
  std::shared_ptr<logger::RepeatLimiter> repeatLimit = nullptr;
  // Shown every datagram as it is read, before it is handled; must outlive the server. Null: none.
  ArrivalObserver* arrival = nullptr;
  // Who is told of each datagram (DatagramPipeline::SetObservers), in this order.
  std::vector<std::shared_ptr<DatagramObserver>> observers = {};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static constexpr size_t kBufferSize = UdpListener::kBufferSize;
  // How often, at most, the datagrams the kernel dropped are logged.
  static constexpr std::chrono::seconds kDropReportInterval{10};

  // `loop`: where the socket is read and the script runs (the process's script thread). `group`
  // (the group id of the loop's log lines and the scripts' logger) must outlive the server.
  Server(entity::App& app, const sdk::GroupId& group, std::shared_ptr<common::EventLoop> loop, int64_t port,
         std::shared_ptr<const DeviceMgr> deviceMgr, std::shared_ptr<shared_store::Store> sharedStore,
         std::shared_ptr<const script::engine::Program> script, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and starts reading it on the loop. Errors: "服务已启动, 不能重复启动", "无效的
  // 监听地址, %w", "启动服务失败, %+v". `ctx` serves only the line "服务已启动, listening on %s".
  // With `takeOver` (from StopAndHandOver of the previous server, on the same loop), it binds
  // nothing: it reads the previous server's socket once that has stopped, starting with the
  // datagrams the previous one read but did not handle.
  common::Error Start(const common::Context& ctx, std::shared_ptr<UdpHandover> takeOver = nullptr);

  // Stops reading and closes the socket, on the loop, after the datagram in hand (the rest of its
  // batch is dropped with what the socket still holds). Does nothing on a stopped server.
  void Stop();
  // Stops like Stop() but keeps the socket open for the next server: datagrams that arrive in
  // between wait in it. Null when this server holds no socket. A handover nobody takes closes it.
  std::shared_ptr<UdpHandover> StopAndHandOver();

  // Waits up to `timeout` for the socket to be closed on the loop; true when it is (or the server
  // never ran).
  bool WaitStopped(std::chrono::milliseconds timeout);

  // Stops the script run of this server that is in progress, if any, uncatchably, and every run
  // of it that would start later (a VM being made, the script's top level) ends at once.
  void InterruptScript(const common::Error& reason);

  // The pipeline's Parse, on the calling thread: tools may call it on a server they never start.
  common::Result<std::vector<entity::Point>> Parse(const UdpAddr& sender, std::span<const uint8_t> data,
                                                   std::vector<ParseResult>* records = nullptr) {
    return pipeline_.Parse(sender, data, records);
  }

  // The bound UDP port once started (the configured one, or the kernel's choice for port 0).
  int localPort() const { return localPort_.load(); }
  // Bytes of receive buffer the kernel granted, once started.
  int64_t readBufferBytes() const { return readBufferBytes_.load(); }
  bool started() const { return state_.load() == 1; }

 private:
  logger::Logger LoopLog() const;
  // On the loop.
  void Begin();
  void End(UdpHandover* to);
  // Has the limiter tell this server when it leaves a line out: the flush is armed then, so an
  // idle server runs no timer.
  void WatchLeftOut();
  // Writes the counts of repeated warnings the limiter left out, an interval from now, and again
  // while lines are still left out.
  void ScheduleFlush();
  // Logs what the kernel dropped at the socket, an interval after the first drops not told: at
  // most one line per kDropReportInterval, and no timer while nothing drops.
  void ScheduleDropReport();
  void ReportDrops();

  const sdk::GroupId& group_;
  const int64_t port_;
  const ServerOptions options_;
  const std::shared_ptr<common::EventLoop> loop_;
  std::atomic<uint32_t> state_{0};  // 0 stopped, 1 started; changed by compare-and-swap only
  DatagramPipeline pipeline_;
  UdpListener listener_;  // bound by Start(), then used on the loop only
  std::atomic<int> localPort_{0};
  std::atomic<int64_t> readBufferBytes_{0};

  // The loop's use of the socket, for WaitStopped.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool loopRunning_ = false;
  uint64_t flushTimer_ = 0;  // loop thread only
  uint64_t dropTimer_ = 0;   // loop thread only
  script::engine::Interrupter interrupter_;  // of the loop's thread, once it made a VM
};

}  // namespace brisklet::driver
