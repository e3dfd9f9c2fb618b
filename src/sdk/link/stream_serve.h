// The machinery shared by the seven request streams: their texts, the loop that keeps a stream
// open, the operation that serves one opened stream, and the answer of a handler task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "common/logger.h"
#include "sdk/config.h"
#include "sdk/group_id.h"
#include "sdk/link/client.h"
#include "sdk/link/metadata.h"
#include "sdk/link/result.h"
#include "sdk/link/status.h"
#include "sdk/link/stream_call.h"

namespace brisklet::platform {

struct StreamTexts {
  const char* module;
  const char* startText;
  const char* errorText;
  const char* endText;
  const char* openErr;
  const char* recvErr;
  bool recvWraps;  // the receive failure keeps its cause (%w) or only its text (%s)
  const char* sendErr;
};

extern const StreamTexts kSchemaTexts, kStartTexts, kRunTexts, kWriteTagTexts, kBatchRunTexts, kDebugTexts,
    kHttpProxyTexts;

// A context carrying the group of the moment when it is non-empty.
Context WithGroup(const Context& ctx, const sdk::GroupId& group);

// driver.timeout as a duration.
std::chrono::seconds DriverTimeout(const sdk::DriverConfig& driver);

// The context of one driver operation: driver.timeout from now, the module and the group.
std::pair<Context, std::function<void()>> OperationContext(const sdk::Config& config, const sdk::GroupId& group,
                                                           const char* module);

// Keeps one stream open for a generation: logs, serves, pauses driverGrpc.waitTime, until
// cancelled. A gateway that stays away fails the stream every cycle: its error lines go through
// `limiter`.
void RunStreamLoop(const Generation& gen, const StreamTexts& t, const std::function<Error(const Context&)>& serve,
                   const std::shared_ptr<logger::RepeatLimiter>& limiter, const sdk::Config& config,
                   const sdk::GroupId& group);

// Result messages carry the envelope in "message" or, for debug and http proxy, in "data".
inline void SetEnvelope(wire::SchemaResult& m, std::string s) { m.set_message(std::move(s)); }
inline void SetEnvelope(wire::StartResult& m, std::string s) { m.set_message(std::move(s)); }
inline void SetEnvelope(wire::RunResult& m, std::string s) { m.set_message(std::move(s)); }
inline void SetEnvelope(wire::BatchRunResult& m, std::string s) { m.set_message(std::move(s)); }
inline void SetEnvelope(wire::Debug& m, std::string s) { m.set_data(std::move(s)); }
inline void SetEnvelope(wire::HttpProxyResult& m, std::string s) { m.set_data(std::move(s)); }

// Sends the answer to request `requestId`; a send failure is logged with `sendErr` and lost.
template <class Up, class Down>
void Answer(StreamCall<Up, Down>& call, const std::string& requestId, const entity::GrpcResult& result,
            const logger::Logger& log, const char* sendErr) {
  Up up;
  up.set_request(requestId);
  SetEnvelope(up, EncodeResult(result));
  if (Error err = call.Send(up)) log.Errorf(sendErr, err);
}

// The error answering a request of `size` bytes when that is over driverGrpc.maxMessageSize;
// empty when it is not.
Error OversizeError(const sdk::GrpcConfig& link, size_t size);

// Opens a stream with the identity metadata and hands every down-message to `onMessage` until
// receiving fails; returns the failure. `open` is the stub's method for this stream. A message
// over driverGrpc.maxMessageSize is logged and goes no further than `onOversize`, with the error
// that is to answer it and the logger of that line.
template <class Up, class Down, class Open, class OnMessage, class OnOversize>
Error ServeStream(Generation& gen, const Context& ctx, const StreamTexts& t, const sdk::Config& config,
                  const sdk::GroupId& group, Open open, OnMessage onMessage, OnOversize onOversize) {
  if (!gen.cli) {
    Error cause = Error::New("rpc error: code = Unavailable desc = no connection to the gateway");
    return Error::Wrapf(cause, t.openErr, cause);
  }
  auto call = std::make_shared<StreamCall<Up, Down>>(
      GetGrpcContext(ctx, config.ServiceID, config.Project, config.Driver.ID, config.Driver.Name));
  CallSet::Registration reg(gen.calls, call->context());
  call->Attach(open(*gen.cli, call->context()));
  for (;;) {
    Down msg;
    if (!call->Read(&msg)) break;
    if (Error tooBig = OversizeError(config.DriverGrpc, msg.ByteSizeLong())) {
      auto log = logger::WithContext(WithGroup(logger::NewModuleContext(Context::Background(), t.module), group));
      log.Errorf("驱动管理的请求 %s 未处理, %v", msg.request(), tooBig);
      onOversize(call, msg, std::move(tooBig), log);
      continue;
    }
    onMessage(call, std::move(msg));
  }
  call->CloseSend();
  Error cause = StreamEndError(call->Finish());
  return t.recvWraps ? Error::Wrapf(cause, t.recvErr, cause) : Error::Errorf(t.recvErr, cause);
}

// As above; a message over driverGrpc.maxMessageSize is answered with an error at once.
template <class Up, class Down, class Open, class OnMessage>
Error ServeStream(Generation& gen, const Context& ctx, const StreamTexts& t, const sdk::Config& config,
                  const sdk::GroupId& group, Open open, OnMessage onMessage) {
  return ServeStream<Up, Down>(
      gen, ctx, t, config, group, open, onMessage,
      [&t](const std::shared_ptr<StreamCall<Up, Down>>& call, const Down& msg, Error tooBig,
           const logger::Logger& log) { Answer(*call, msg.request(), MakeResult(tooBig), log, t.sendErr); });
}

}  // namespace brisklet::platform
