#include "driver/server.h"

#include <cstring>

#include "common/working_set.h"

namespace brisklet::driver {

using common::Context;
using common::Error;

namespace {

// A start touches much that the data path never touches again (common/working_set.h); that is let
// go once the new server's VM exists and its first datagrams went through.
constexpr std::chrono::seconds kTrimAfterStart{5};

}  // namespace

Server::Server(entity::App& app, const sdk::GroupId& group, std::shared_ptr<common::EventLoop> loop, int64_t port,
               std::shared_ptr<const DeviceMgr> deviceMgr, std::shared_ptr<shared_store::Store> sharedStore,
               std::shared_ptr<const script::engine::Program> script, ServerOptions options)
    : group_(group),
      port_(port),
      options_(options),
      loop_(std::move(loop)),
      pipeline_(app, group, std::move(deviceMgr), std::move(sharedStore), std::move(script),
                DatagramPipeline::Limits{options.handlerTimeLimit, options.maxRecords, options.maxResultBytes}) {
  if (options_.repeatLimit) pipeline_.SetRepeatLimit(options_.repeatLimit);
  pipeline_.SetObservers(options_.observers);
}

Server::~Server() = default;

logger::Logger Server::LoopLog() const {
  return logger::WithContext(
      logger::NewGroupContext(logger::NewModuleContext(Context::Background(), "数据处理"), group_.Get()));
}

Error Server::Start(const Context& ctx, std::shared_ptr<UdpHandover> takeOver) {
  uint32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return Error::New("服务已启动, 不能重复启动");
  if (takeOver) {
    localPort_ = takeOver->port();
  } else {
    if (Error err = listener_.Bind(port_, options_.readBuffer)) return err;
    localPort_ = listener_.localPort();
    readBufferBytes_ = listener_.readBufferBytes();
  }

  logger::Logger log = logger::WithContext(ctx);
  log.Infof("服务已启动, listening on %s", common::Format(":%d", localPort_.load()));
  if (!takeOver && options_.readBuffer > 0 && readBufferBytes_.load() < options_.readBuffer) {
    log.Warnf("udp 接收缓冲区申请 %d 字节, 系统只给出 %d 字节 (上限为 net.core.rmem_max, 或以 CAP_NET_ADMIN 运行)", options_.readBuffer,
              readBufferBytes_.load());
  }
  {
    std::lock_guard lk(loopMu_);
    loopRunning_ = true;
  }
  if (takeOver) {
    // Runs after the previous server's End on the same loop: the socket is in the handover then.
    loop_->Post([self = shared_from_this(), takeOver] {
      if (self->listener_.Adopt(*takeOver, self->options_.readBuffer)) {
      } else if (Error err = self->listener_.Bind(self->port_, self->options_.readBuffer)) {
        self->LoopLog().Errorf("启动驱动: 启动 udp 服务失败, %+v", err);
        self->End(nullptr);
        return;
      }
      self->readBufferBytes_ = self->listener_.readBufferBytes();
      self->Begin();
    });
    return {};
  }
  loop_->Post([self = shared_from_this()] { self->Begin(); });
  return {};
}

void Server::Begin() {
  // Stopped before its turn on the loop came (a start soon replaced, as in a restart storm): End
  // follows, so it neither makes a VM nor reads, and a handover keeps what the socket holds.
  if (state_.load() == 0) return;
  LoopLog().Infof("开始接收数据");
  {
    std::lock_guard lk(loopMu_);
    interrupter_ = script::engine::ThreadInterrupter();
  }
  // After InterruptScript, whenever it came, the VM's top level ends at once (StopRuns).
  pipeline_.WarmUp();
  WatchLeftOut();
  common::workingset::TrimSoon(kTrimAfterStart);
  UdpListener::Callbacks cb;
  // The watch holds the server until End, so a started server lives as long as it reads.
  cb.datagram = [self = shared_from_this()](const UdpAddr& from, std::span<const uint8_t> data) {
    if (self->options_.arrival) self->options_.arrival->OnDatagram(self->listener_.localPort(), from, data);
    self->pipeline_.Handle(from, data);
  };
  cb.readError = [this](int err) {
    LoopLog().Errorf("读取数据失败, remoteAddr = %s, %+v", "",
                     Error::Errorf("read udp %s: %s", listener_.listenText(), std::strerror(err)));
  };
  cb.stopping = [this] { return state_.load(std::memory_order_relaxed) == 0; };
  cb.dropped = [this] {
    if (dropTimer_ == 0) ScheduleDropReport();
  };
  if (!listener_.Watch(*loop_, std::move(cb))) {
    LoopLog().Errorf("读取数据失败, remoteAddr = %s, %+v", "",
                     Error::Errorf("read udp %s: %s", listener_.listenText(), std::strerror(errno)));
  }
}

void Server::WatchLeftOut() {
  const std::shared_ptr<logger::RepeatLimiter>& limiter = options_.repeatLimit;
  if (!limiter || !limiter->enabled()) return;
  // The limiter outlives servers: what it holds must not keep this one or its loop alive.
  limiter->SetOnLeftOut([w = weak_from_this(), l = std::weak_ptr<common::EventLoop>(loop_)] {
    auto loop = l.lock();
    if (!loop) return;
    loop->Post([w] {
      auto self = w.lock();
      if (!self || self->state_.load() == 0 || self->flushTimer_ != 0) return;
      self->ScheduleFlush();
    });
  });
}

void Server::ScheduleFlush() {
  const std::shared_ptr<logger::RepeatLimiter>& limiter = options_.repeatLimit;
  if (!limiter || !limiter->enabled()) return;
  flushTimer_ = loop_->After(limiter->interval(), [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->flushTimer_ == 0) return;
    self->flushTimer_ = 0;
    if (self->pipeline_.FlushSuppressed(false)) self->ScheduleFlush();
  });
}

void Server::ScheduleDropReport() {
  dropTimer_ = loop_->After(kDropReportInterval, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->dropTimer_ == 0) return;
    self->dropTimer_ = 0;
    self->ReportDrops();
  });
}

void Server::ReportDrops() {
  // Datagrams lost before the script saw them are otherwise visible only in /proc/net/udp.
  if (uint64_t n = listener_.TakeUnreportedDrops(); n > 0) {
    LoopLog().Warnf("udp 接收缓冲区已满, 最近 %d 秒内内核丢弃了 %d 个数据报 (listening on %s; 可调大 server.readBuffer, 现为 %d 字节)",
                    kDropReportInterval.count(), n, listener_.listenText(), readBufferBytes_.load());
  }
}

void Server::Stop() {
  uint32_t expected = 1;
  if (!state_.compare_exchange_strong(expected, 0)) return;
  {
    std::lock_guard lk(loopMu_);
    if (!loopRunning_) return;  // never bound
  }
  loop_->Post([self = shared_from_this()] { self->End(nullptr); });
}

std::shared_ptr<UdpHandover> Server::StopAndHandOver() {
  uint32_t expected = 1;
  if (!state_.compare_exchange_strong(expected, 0)) return nullptr;
  {
    std::lock_guard lk(loopMu_);
    if (!loopRunning_) return nullptr;  // never bound
  }
  auto to = std::make_shared<UdpHandover>(localPort_.load());
  loop_->Post([self = shared_from_this(), to] { self->End(to.get()); });
  return to;
}

void Server::End(UdpHandover* to) {
  // The line the loop's end has always written, at info level: it is the normal end of a stop,
  // not a failure, and a clean stop must not trip alerting on error lines.
  LoopLog().Infof("读取数据失败, remoteAddr = %s, %+v", "",
                  Error::Errorf("read udp %s: use of closed network connection", listener_.listenText()));
  if (flushTimer_ != 0) loop_->Cancel(flushTimer_);
  flushTimer_ = 0;
  if (dropTimer_ != 0) loop_->Cancel(dropTimer_);
  dropTimer_ = 0;
  ReportDrops();
  pipeline_.FlushSuppressed(true);
  if (to) {
    listener_.Release(*to);
  } else {
    listener_.Close();
  }
  pipeline_.Clear();  // on the loop's thread, where the VMs live
  std::lock_guard lk(loopMu_);
  loopRunning_ = false;
  loopCv_.notify_all();
}

bool Server::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lk(loopMu_);
  return loopCv_.wait_for(lk, timeout, [&] { return !loopRunning_; });
}

void Server::InterruptScript(const Error& reason) {
  std::lock_guard lk(loopMu_);
  if (!loopRunning_) return;
  // The pipeline's own stop, which stays: an interruption of the thread alone is lost when it
  // comes between two runs (a VM being made runs its libraries, then the script's top level,
  // which may never end), and the loop would never come free.
  pipeline_.StopRuns(reason);
  interrupter_.Interrupt(reason);
}

}  // namespace brisklet::driver
