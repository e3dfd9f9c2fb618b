#include "driver/server.h"

#include <cstring>

#include "driver/script_thread.h"
#include "sdk/config.h"

namespace driver {

using common::Context;
using common::Error;

namespace {

logger::Logger LoopLog() {
  return logger::WithContext(
      logger::NewGroupContext(logger::NewModuleContext(Context::Background(), "数据处理"), sdk::Cfg.GroupID()));
}

}  // namespace

Server::Server(entity::App& app, int64_t port, std::shared_ptr<const DeviceMgr> deviceMgr,
               std::shared_ptr<context::ManagedContext> managedCtx,
               std::shared_ptr<const script::engine::Program> script, ServerOptions options,
               std::shared_ptr<common::EventLoop> loop)
    : port_(port),
      options_(options),
      loop_(loop ? std::move(loop) : ScriptThread::Shared().loop()),
      pipeline_(app, std::move(deviceMgr), std::move(managedCtx), std::move(script), options.handlerTimeLimit) {
  if (options_.repeatLimit) pipeline_.SetRepeatLimit(options_.repeatLimit);
}

Server::~Server() = default;

Error Server::start(const Context& ctx) {
  uint32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return Error::New("服务已启动, 不能重复启动");
  if (Error err = listener_.Bind(port_, options_.readBuffer)) return err;
  localPort_ = listener_.localPort();
  readBufferBytes_ = listener_.readBufferBytes();

  logger::Logger log = logger::WithContext(ctx);
  log.Infof("服务已启动, listening on %s", common::Format(":%d", listener_.localPort()));
  if (options_.readBuffer > 0 && readBufferBytes_.load() < options_.readBuffer) {
    log.Warnf("udp 接收缓冲区申请 %d 字节, 系统只给出 %d 字节 (上限为 net.core.rmem_max, 或以 CAP_NET_ADMIN 运行)", options_.readBuffer,
              readBufferBytes_.load());
  }
  {
    std::lock_guard lk(loopMu_);
    loopRunning_ = true;
  }
  loop_->Post([self = shared_from_this()] { self->Begin(); });
  return {};
}

void Server::Begin() {
  LoopLog().Infof("开始接收数据");
  {
    std::lock_guard lk(loopMu_);
    interrupter_ = script::engine::ThreadInterrupter();
  }
  pipeline_.WarmUp();
  ScheduleFlush();
  UdpListener::Callbacks cb;
  // The watch holds the server until End, so a started server lives as long as it reads.
  cb.datagram = [self = shared_from_this()](const UdpAddr& from, std::span<const uint8_t> data) {
    self->pipeline_.Handle(from, data);
  };
  cb.readError = [this](int err) {
    LoopLog().Errorf("读取数据失败, remoteAddr = %s, %+v", "",
                     Error::Errorf("read udp %s: %s", listener_.listenText(), std::strerror(err)));
  };
  cb.stopping = [this] { return state_.load(std::memory_order_relaxed) == 0; };
  if (!listener_.Watch(*loop_, std::move(cb))) {
    LoopLog().Errorf("读取数据失败, remoteAddr = %s, %+v", "",
                     Error::Errorf("read udp %s: %s", listener_.listenText(), std::strerror(errno)));
  }
}

void Server::ScheduleFlush() {
  const std::shared_ptr<logger::RepeatLimiter>& limiter = options_.repeatLimit;
  if (!limiter || !limiter->enabled()) return;
  flushTimer_ = loop_->After(limiter->interval(), [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->flushTimer_ == 0) return;
    self->pipeline_.FlushSuppressed(false);
    self->ScheduleFlush();
  });
}

void Server::stop() {
  uint32_t expected = 1;
  if (!state_.compare_exchange_strong(expected, 0)) return;
  {
    std::lock_guard lk(loopMu_);
    if (!loopRunning_) return;  // never bound
  }
  loop_->Post([self = shared_from_this()] { self->End(); });
}

void Server::End() {
  // The line the loop's end has always written, at info level: it is the normal end of a stop,
  // not a failure, and a clean stop must not trip alerting on error lines.
  LoopLog().Infof("读取数据失败, remoteAddr = %s, %+v", "",
                  Error::Errorf("read udp %s: use of closed network connection", listener_.listenText()));
  if (flushTimer_ != 0) loop_->Cancel(flushTimer_);
  flushTimer_ = 0;
  pipeline_.FlushSuppressed(true);
  listener_.Close();
  pipeline_.Clear();  // on the loop's thread, where the VMs live
  std::lock_guard lk(loopMu_);
  loopRunning_ = false;
  loopCv_.notify_all();
}

bool Server::waitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lk(loopMu_);
  return loopCv_.wait_for(lk, timeout, [&] { return !loopRunning_; });
}

void Server::interruptScript(const Error& reason) {
  std::lock_guard lk(loopMu_);
  if (loopRunning_) interrupter_.Interrupt(reason);
}

}  // namespace driver
