#include "driver/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/result_mapper.h"
#include "driver/script_thread.h"
#include "script/buffer.h"
#include "sdk/config.h"
#include "sdk/entity/entity_json.h"

namespace driver {

using common::Context;
using common::Error;
using common::Result;

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A socket on every local address: IPv6 with IPv4 mapped in where the host has IPv6, else IPv4.
// Returns the descriptor and its listen text, or -1 with errno set.
int BindUdp(uint16_t port, std::string& listenText) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      listenText = "[::]";
      return fd;
    }
    int err = errno;
    close(fd);
    errno = err;
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return -1;
  } else if (errno != EAFNOSUPPORT) {
    return -1;
  }
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  listenText = "0.0.0.0";
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Server::Server(entity::App& app, int64_t port, std::shared_ptr<const DeviceMgr> deviceMgr,
               std::shared_ptr<context::ManagedContext> managedCtx,
               std::shared_ptr<const script::engine::Program> script, ServerOptions options)
    : app_(&app),
      deviceMgr_(std::move(deviceMgr)),
      managedCtx_(std::move(managedCtx)),
      script_(std::move(script)),
      port_(port),
      options_(options),
      parseVmPool_([this]() {
        script::engine::RunOptions run;
        run.timeLimit = options_.handlerTimeLimit;
        return NewScriptVM("数据处理脚本", managedCtx_, deviceMgr_, *script_, run);
      }) {}

Server::~Server() {
  if (fd_ >= 0) close(fd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

Error Server::start(const Context& ctx) {
  uint32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return Error::New("服务已启动, 不能重复启动");
  if (port_ < 0 || port_ > 65535) {
    return Error::Errorf("无效的监听地址, %w", Error::Errorf("address %d: invalid port", port_));
  }

  std::string host;
  int fd = BindUdp(static_cast<uint16_t>(port_), host);
  if (fd < 0) {
    return Error::Errorf("启动服务失败, %+v", Error::Errorf("listen udp :%d: bind: %s", port_, ErrnoText(errno)));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error err = Error::Errorf("启动服务失败, %+v", Error::Errorf("listen udp :%d: eventfd: %s", port_, ErrnoText(errno)));
    close(fd);
    return err;
  }

  // Bursts wait in this buffer while a handler or a publish is slow. The kernel caps an ordinary
  // request at net.core.rmem_max; a process with CAP_NET_ADMIN (often root) may go beyond it, so
  // that is tried first. The kernel reports twice what it keeps, for its bookkeeping.
  if (options_.readBuffer > 0) {
    int want = options_.readBuffer > (int64_t{1} << 30) ? (1 << 30) : static_cast<int>(options_.readBuffer);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
  }
  int granted = 0;
  socklen_t glen = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen) == 0) readBufferBytes_ = granted / 2;

  int bound = BoundPort(fd);
  {
    std::lock_guard lk(fdMu_);
    fd_ = fd;
    wakeFd_ = wake;
    listenText_ = common::Format("%s:%d", host, bound);
  }
  localPort_ = bound;
  logger::Logger log = logger::WithContext(ctx);
  log.Infof("服务已启动, listening on %s", common::Format(":%d", bound));
  if (options_.readBuffer > 0 && readBufferBytes_.load() < options_.readBuffer) {
    log.Warnf("udp 接收缓冲区申请 %d 字节, 系统只给出 %d 字节 (上限为 net.core.rmem_max, 或以 CAP_NET_ADMIN 运行)", options_.readBuffer,
              readBufferBytes_.load());
  }

  {
    std::lock_guard lk(loopMu_);
    loopRunning_ = true;
  }
  ScriptThread::Shared().Post([self = shared_from_this()] { self->accept(kBufferSize); });
  return {};
}

void Server::stop() {
  uint32_t expected = 1;
  if (!state_.compare_exchange_strong(expected, 0)) return;
  // Wake the loop first: it leaves its wait and releases fdMu_, then the socket is closed.
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  std::lock_guard lk(fdMu_);
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool Server::waitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lk(loopMu_);
  return loopCv_.wait_for(lk, timeout, [&] { return !loopRunning_; });
}

void Server::interruptScript(const Error& reason) {
  std::lock_guard lk(loopMu_);
  if (loopRunning_) interrupter_.Interrupt(reason);
}

void Server::loopEnded() {
  parseVmPool_.Clear();  // on the loop's thread, where the VMs live
  std::lock_guard lk(loopMu_);
  loopRunning_ = false;
  loopCv_.notify_all();
}

void Server::accept(size_t bufferSize) {
  logger::Logger log = logger::WithContext(
      logger::NewGroupContext(logger::NewModuleContext(Context::Background(), "数据处理"), sdk::Cfg.GroupID()));
  log.Infof("开始接收数据");

  {
    std::lock_guard lk(loopMu_);
    interrupter_ = script::engine::ThreadInterrupter();
  }
  {
    // The first VM is made before the first datagram arrives, so that datagram does not wait for
    // the libraries; a failure shows (and is retried) with the first datagram.
    auto vm = parseVmPool_.Get();
    if (vm) parseVmPool_.Put(std::move(*vm));
  }

  std::vector<uint8_t> buf(bufferSize);
  sockaddr_storage from{};
  sockaddr_storage lastFrom{};
  socklen_t lastLen = 0;
  UdpAddr sender;
  for (;;) {
    ssize_t n = -1;
    int err = 0;
    bool closed = false;
    socklen_t len = sizeof from;
    {
      std::lock_guard lk(fdMu_);
      if (fd_ < 0 || state_.load() == 0) {
        closed = true;
      } else {
        n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
          err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            (void)poll(p, 2, -1);
            continue;
          }
        }
      }
    }
    if (closed) {
      log.Errorf("读取数据失败, remoteAddr = %s, %+v", "",
                 Error::Errorf("read udp %s: use of closed network connection", listenText_));
      break;
    }
    if (n < 0) {
      log.Errorf("读取数据失败, remoteAddr = %s, %+v", "",
                 Error::Errorf("read udp %s: %s", listenText_, ErrnoText(err)));
      if (state_.load() == 0) break;
      continue;
    }
    if (len != lastLen || std::memcmp(&from, &lastFrom, len) != 0) {
      sender = UdpAddr::From(reinterpret_cast<const sockaddr*>(&from), len);
      std::memcpy(&lastFrom, &from, len);
      lastLen = len;
    }
    if (n == 0) {
      log.Warnf("接收到的数据长度为 0, remoteAddr = %s", sender.text);
      continue;
    }
    handle(log, sender, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  loopEnded();
}

void Server::handle(const logger::Logger& log, const UdpAddr& sender, std::span<const uint8_t> data) {
  log.Debugf("接收到数据, remoteAddr = %s, size = %d, data = %+v", sender.text, data.size(), data);
  auto points = parse(sender, data);
  if (!points) {
    log.Warnf("解析数据失败, remoteAddr = %s, data = %+v, %+v", sender.text, data, points.error());
    return;
  }
  if (points->empty()) {
    log.Debugf("数据解析结果为空, remoteAddr = %s, data = %+v", sender.text, data);
    return;
  }
  for (const entity::Point& p : *points) {
    if (Error err = app_->WritePoints(p)) {
      log.Errorf("发送实时数据失败, remoteAddr = %s, point = %v, %+v", sender.text, p, err);
    }
  }
}

const logger::Logger& Server::pipelineLog() {
  std::string group = sdk::Cfg.GroupID();
  if (!parseLog_ || group != logGroup_) {
    parseLog_ = std::make_unique<logger::Logger>(logger::WithContext(
        logger::NewModuleContext(logger::NewGroupContext(Context::Background(), group), "数据处理")));
    logGroup_ = std::move(group);
  }
  return *parseLog_;
}

Result<std::vector<entity::Point>> Server::parse(const UdpAddr& sender, std::span<const uint8_t> data,
                                                 std::vector<ParseResult>* records) {
  const logger::Logger& log = pipelineLog();
  log.Debugf("接收到数据, data = %+v", data);

  auto made = parseVmPool_.Get();
  if (!made) return made.error();
  PooledVm vm(parseVmPool_, std::move(*made));

  script::engine::RunOptions run;
  run.timeLimit = options_.handlerTimeLimit;
  if (run.timeLimit.count() > 0) {
    run.timeLimitReason = Error::Errorf("数据处理脚本执行超过 %d 秒, 已被中止 (script.timeout)",
                                        std::chrono::duration_cast<std::chrono::seconds>(run.timeLimit).count());
  }
  auto result = vm->CallHandler(sender, data, run);
  if (!result) {
    log.Warnf("执行数据处理脚本失败, remoteAddr = %s, data = %+v, %+v", sender.text, data, result.error());
    return result.error();
  }

  script::engine::Vm& engineVm = vm->vm();
  if (!script::IsValid(*result)) {
    auto host = engineVm.Export(*result);
    log.Warnf("数据处理脚本未返回有效对象, remoteAddr = %s, data = %+v, result = %+v", sender.text, data,
              host ? *host : common::Any());
    return Error::New("数据处理脚本未返回有效数据");
  }

  // Numbers as doubles: what the copy through JSON gives, so the records are read in one pass.
  auto exported = engineVm.Export(*result, script::engine::NumberExport::AlwaysFloat64);
  if (!exported) {
    log.Warnf("解析数据脚本返回结果失败, remoteAddr = %s, data = %+v, result = %+v, %s", sender.text, data,
              common::Any(), exported.error());
    return Error::Errorf("数据处理脚本返回结果不正确, %+v", exported.error());
  }
  return MapResults(*exported, *deviceMgr_, DatagramInfo{sender.text, data}, log, records ? records : &records_);
}

}  // namespace driver
