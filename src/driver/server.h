// Server: the data path. It listens on one UDP port and, for every datagram, runs the script's
// handler in a pooled VM, maps the records it returns to configured devices and hands each Point
// to the application's WritePoints.
//
// Datagrams are handled strictly one after another, in arrival order, on the process's script
// thread (script_thread.h); failures end in a log line and never reach the sender. A server is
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
#include "common/logger.h"
#include "driver/device_mgr.h"
#include "driver/parse_result.h"
#include "driver/udp_addr.h"
#include "driver/vm_pool.h"
#include "script/engine/program.h"
#include "script/engine/vm.h"
#include "sdk/entity/driver.h"

namespace driver {

namespace context {
class ManagedContext;
}

struct ServerOptions {
  // Longest a handler call (or a new VM's top level) may run; zero: no limit.
  std::chrono::milliseconds handlerTimeLimit{0};
  // Receive buffer to ask the kernel for, in bytes (it may give less); 0 keeps the default.
  int64_t readBuffer = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static constexpr size_t kBufferSize = 65536;

  Server(entity::App& app, int64_t port, std::shared_ptr<const DeviceMgr> deviceMgr,
         std::shared_ptr<context::ManagedContext> managedCtx, std::shared_ptr<const script::engine::Program> script,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and starts the datagram loop. Errors: "服务已启动, 不能重复启动", "无效的监听
  // 地址, %w", "启动服务失败, %+v". `ctx` serves only the line "服务已启动, listening on %s".
  common::Error start(const common::Context& ctx);

  // Closes the socket; the datagram loop ends after the datagram it is handling. Does nothing on a
  // stopped server.
  void stop();

  // Waits up to `timeout` for the datagram loop to end; true when it has ended (or never ran).
  bool waitStopped(std::chrono::milliseconds timeout);

  // Stops the script run of this server's loop that is in progress, if any, uncatchably.
  void interruptScript(const common::Error& reason);

  // Runs one datagram through the handler and the registry: the Points to write, or the error
  // that drops the datagram (already logged as a warning where the pipeline logs it). `records`,
  // when given, receives the records the handler returned. Runs on the calling thread: the server
  // calls it on the script thread; tools may call it on their own thread on a server they never
  // start.
  common::Result<std::vector<entity::Point>> parse(const UdpAddr& sender, std::span<const uint8_t> data,
                                                   std::vector<ParseResult>* records = nullptr);

  // The bound UDP port once started (the configured one, or the kernel's choice for port 0).
  int localPort() const { return localPort_.load(); }
  // Bytes of receive buffer the kernel granted, once started.
  int64_t readBufferBytes() const { return readBufferBytes_.load(); }
  bool started() const { return state_.load() == 1; }

 private:
  void accept(size_t bufferSize);
  // One datagram: parse, then WritePoints for each point; failures end in log lines.
  void handle(const logger::Logger& log, const UdpAddr& sender, std::span<const uint8_t> data);
  const logger::Logger& pipelineLog();
  void loopEnded();

  entity::App* app_;
  std::shared_ptr<const DeviceMgr> deviceMgr_;
  std::shared_ptr<context::ManagedContext> managedCtx_;
  std::shared_ptr<const script::engine::Program> script_;
  const int64_t port_;
  const ServerOptions options_;
  std::atomic<uint32_t> state_{0};  // 0 stopped, 1 started; changed by compare-and-swap only
  VmPool parseVmPool_;

  // The socket, and the event that wakes the loop's wait when stop() closes it. The loop holds
  // fdMu_ while it reads or waits, stop() while it closes, so the descriptor is never closed
  // (and its number reused) under a read.
  std::mutex fdMu_;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::string listenText_;  // [::]:9000, for the closed-socket line
  std::atomic<int> localPort_{0};
  std::atomic<int64_t> readBufferBytes_{0};

  // The loop's life, for waitStopped.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool loopRunning_ = false;
  script::engine::Interrupter interrupter_;  // of the loop's thread, once it made a VM

  // The logger of parse, rebuilt when the group id changes.
  std::string logGroup_;
  std::unique_ptr<logger::Logger> parseLog_;
  std::vector<ParseResult> records_;  // reused storage of the records of one datagram
};

}  // namespace driver
