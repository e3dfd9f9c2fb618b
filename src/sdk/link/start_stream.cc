// The start stream. The receiving task only reads each request: whether its configuration
// decodes (and the request is within the size limit), which makes it a configuration or a
// refusal. Both go to the client's StartQueue, which applies them one at a time in the order
// received and answers them in that order. Everything a configuration changes (log level, group,
// instance cache, the driver's server) changes when it is applied, never on receipt, so a
// superseded one leaves nothing of its own behind.
//
// A refusal changes nothing and could be answered at once; it waits its turn all the same, so
// that the answers on this stream always leave in the order of the requests, whatever they are.
#include "common/process_metrics.h"
#include "sdk/entity/entity_json.h"
#include "sdk/link/stream_serve.h"

namespace brisklet::platform {
namespace {

using Call = StreamCall<wire::StartResult, wire::StartRequest>;

// The refusal of a configuration that does not decode has a send-failure text of its own.
constexpr const char* kDecodeSendErr = "启动驱动(start)时(解析配置的错误)返回到驱动管理错误,%v";

logger::Logger StartLog() {
  return logger::WithContext(logger::NewModuleContext(Context::Background(), kStartTexts.module));
}

// A superseded request did not fail: the gateway's own newer configuration runs in its place.
// So it is answered as a success (a failure would tell the gateway this driver failed to start)
// whose result says it was not applied and names the request that took its place. A request
// dropped because the link is stopping is not answered: its stream is closing with the link.
std::function<void(StartQueue::Skip, const std::string&)> SkipAnswer(std::shared_ptr<Call> call, std::string id) {
  return [call = std::move(call), id = std::move(id)](StartQueue::Skip why, const std::string& newer) {
    static metrics::Counter& superseded = metrics::StartRequests("superseded");
    static metrics::Counter& refused = metrics::StartRequests("refused");
    auto log = StartLog();
    if (why == StartQueue::Skip::Stopped) {
      refused.Inc();
      log.Infof("驱动管理连接已关闭, 启动请求 %s 未执行", id);
      return;
    }
    superseded.Inc();
    log.Infof("启动请求 %s 未执行, 已被其后的启动请求 %s 取代", id, newer);
    Answer(*call, id, SupersededResult(newer), log, kStartTexts.sendErr);
  };
}

StartQueue::Request Refusal(std::shared_ptr<Call> call, const std::string& id, Error err, const char* sendErr) {
  StartQueue::Request r;
  r.id = id;
  r.refusal = true;
  r.apply = [call, id, err = std::move(err), sendErr] {
    static metrics::Counter& refused = metrics::StartRequests("refused");
    refused.Inc();
    Answer(*call, id, MakeResult(err), StartLog(), sendErr);
  };
  r.skip = SkipAnswer(std::move(call), id);
  return r;
}

}  // namespace

Error Client::StartStream(Generation& gen, const Context& ctx) {
  return ServeStream<wire::StartResult, wire::StartRequest>(
      gen, ctx, kStartTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.StartStream(c); },
      [this](std::shared_ptr<Call> call, wire::StartRequest req) {
        auto instance = entity::FromJson<entity::Instance>(req.config());
        if (!instance.ok()) {
          starts_.Push(Refusal(std::move(call), req.request(), instance.error(), kDecodeSendErr));
          return;
        }
        StartQueue::Request r;
        r.id = req.request();
        r.skip = SkipAnswer(call, req.request());
        r.apply = [this, call, req = std::move(req), instance = std::move(instance.value())]() mutable {
          applyStart(*call, req, instance);
        };
        starts_.Push(std::move(r));
      },
      [this](std::shared_ptr<Call> call, const wire::StartRequest& req, Error tooBig, const logger::Logger&) {
        starts_.Push(Refusal(std::move(call), req.request(), std::move(tooBig), kStartTexts.sendErr));
      });
}

void Client::applyStart(Call& call, wire::StartRequest& req, const entity::Instance& instance) {
  static metrics::Counter& accepted = metrics::StartRequests("accepted");
  static metrics::Counter& refused = metrics::StartRequests("refused");
  Context startCtx = logger::NewModuleContext(Context::Background(), kStartTexts.module);
  auto log = logger::WithContext(startCtx);

  if (instance.Debug) logger::SetLevel(*instance.Debug ? logger::kLevelDebug : logger::kLevelInfo);
  cache_->Reset();
  if (!instance.GroupId.empty()) group_.Set(instance.GroupId);
  startCtx = WithGroup(startCtx, group_);
  for (const auto& table : instance.Tables) {
    for (const auto& device : table.Devices) cache_->Add(device.Id, table.Id);
  }

  // driver.timeout counts from here: the time spent waiting behind other requests is not the
  // driver's.
  auto [octx, release] = startCtx.WithTimeout(DriverTimeout(config_.Driver));
  common::Bytes config(req.config().begin(), req.config().end());
  // Megabytes for a fleet: the driver reads its own copy, so the request's goes now.
  std::string().swap(*req.mutable_config());
  Error err = driver_.Start(octx, app_, config);
  (err ? refused : accepted).Inc();
  Answer(call, req.request(), MakeResult(err), log, kStartTexts.sendErr);
  release();
}

}  // namespace brisklet::platform
