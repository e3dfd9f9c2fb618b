// The health loop: one per link generation. A gateway that no longer knows this driver
// (SERVICE_UNKNOWN) or stays unreachable for Retry + 1 attempts gets a fresh link.
#include <algorithm>
#include <chrono>

#include "common/logger.h"
#include "sdk/link/client.h"
#include "sdk/link/status.h"
#include "sdk/link/tls_credentials.h"

namespace brisklet::platform {
namespace {

std::chrono::seconds Seconds(int64_t s) { return std::chrono::seconds(std::max<int64_t>(s, 0)); }

std::string CodeName(int code) {
  const std::string& name = driver::Error_ErrorCode_Name(static_cast<driver::Error_ErrorCode>(code));
  return name.empty() ? std::to_string(code) : name;
}

}  // namespace

void Client::healthCheck(std::shared_ptr<Generation> gen) {
  plainLog().Infof("健康检查启动");
  tasks_.Go([this, gen] { healthLoop(gen); });
}

common::Result<wire::HealthCheckResponse> Client::healthRequest(Generation& gen) {
  if (!gen.cli) return Error::New("rpc error: code = Unavailable desc = no connection to the gateway");
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + Seconds(config_.DriverGrpc.Health.RequestTime));
  CallSet::Registration reg(gen.calls, &call);
  wire::HealthCheckRequest req;
  req.set_service(config_.ServiceID);
  wire::HealthCheckResponse resp;
  grpc::Status st = gen.cli->HealthCheck(&call, req, &resp);
  if (!st.ok()) return StatusError(st);
  return resp;
}

void Client::healthLoop(std::shared_ptr<Generation> gen) {
  const auto wait = Seconds(config_.DriverGrpc.WaitTime);
  for (;;) {
    if (gen->ctx.Done()) {
      plainLog().Infof("健康检查停止");
      return;
    }
    Context ctx = logger::NewModuleContext(Context::Background(), "健康检查");
    if (std::string group = group_.Get(); !group.empty()) ctx = logger::NewGroupContext(ctx, group);
    auto log = logger::WithContext(ctx).WithRepeatLimit(limiter_, logger::Level::Info);
    limiter_->Flush(log, false);
    log.Debugf("健康检查开始");

    bool state = false;
    for (int64_t retry = config_.DriverGrpc.Health.Retry; retry >= 0; --retry) {
      auto resp = healthRequest(*gen);
      if (!resp.ok()) {
        // A check cut short by the link's own stop or restart is no failure of the gateway.
        if (gen->ctx.Done()) {
          log.Infof("健康检查错误,%s", resp.error());
          break;
        }
        // TLS: gRPC does not say which check of the gateway's certificate failed; a handshake of
        // our own does, and its reason follows gRPC's.
        std::string why;
        if (const auto& g = config_.DriverGrpc; g.TLS.Enabled) {
          why = ExplainLinkFailure(g.Host, static_cast<int>(g.Port), g.TLS,
                                   Seconds(std::clamp<int64_t>(g.Health.RequestTime, 1, 10)));
        }
        if (why.empty()) {
          log.Errorf("健康检查错误,%s", resp.error());
        } else {
          log.Errorf("健康检查错误,%s; %s", resp.error(), why);
        }
        gen->ctx.WaitFor(wait);
        state = true;
        // A retired generation must not restart the link it no longer owns.
        if (gen->ctx.Done()) break;
        continue;
      }
      if (resp->status() == wire::HealthCheckResponse::SERVING) {
        log.Debugf("健康检查正常");
        for (const auto& e : resp->errors()) log.Errorf("执行 %s, 错误为%s", CodeName(e.code()), e.message());
        state = false;
        break;
      }
      state = resp->status() == wire::HealthCheckResponse::SERVICE_UNKNOWN;
      if (state) log.Errorf("健康检查异常,服务端未找到本驱动服务");
      break;
    }
    if (state && !gen->ctx.Done()) restart();
    gen->ctx.WaitFor(wait);
  }
}

}  // namespace brisklet::platform
