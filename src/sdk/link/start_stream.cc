// The start stream: decodes the instance's own view of the configuration in the receiving task
// (log level, group, instance cache), then starts the driver in a task of its own. A
// configuration that does not decode is refused at once and changes nothing.
#include "common/process_metrics.h"
#include "sdk/entity/entity_json.h"
#include "sdk/link/stream_serve.h"

namespace brisklet::platform {

Error Client::StartStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::StartResult, wire::StartRequest>;
  return ServeStream<wire::StartResult, wire::StartRequest>(
      gen, ctx, kStartTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.StartStream(c); },
      [this](std::shared_ptr<Call> call, wire::StartRequest req) {
        Context startCtx = logger::NewModuleContext(Context::Background(), kStartTexts.module);
        auto log = logger::WithContext(startCtx);

        static metrics::Counter& accepted = metrics::StartRequests("accepted");
        static metrics::Counter& refused = metrics::StartRequests("refused");
        auto instance = entity::FromJson<entity::Instance>(req.config());
        if (!instance.ok()) {
          refused.Inc();
          Answer(*call, req.request(), MakeResult(instance.error()), log,
                 "启动驱动(start)时(解析配置的错误)返回到驱动管理错误,%v");
          return;
        }
        if (instance->Debug) logger::SetLevel(*instance->Debug ? 5 : 4);
        cache_->Reset();
        if (!instance->GroupId.empty()) group_.Set(instance->GroupId);
        startCtx = WithGroup(startCtx, group_);
        for (const auto& table : instance->Tables) {
          for (const auto& device : table.Devices) cache_->Add(device.Id, table.Id);
        }

        tasks_.Go([this, call, log, startCtx, req = std::move(req)] {
          auto [octx, release] = startCtx.WithTimeout(DriverTimeout(config_.Driver));
          common::Bytes config(req.config().begin(), req.config().end());
          Error err = driver_.Start(octx, app_, config);
          (err ? refused : accepted).Inc();
          Answer(*call, req.request(), MakeResult(err), log, kStartTexts.sendErr);
          release();
        });
      });
}

}  // namespace brisklet::platform
