// The request streams other than start: each request is handled in a task of its own and
// answered on the stream it came from, in completion order.
#include <algorithm>

#include "sdk/link/http_headers.h"
#include "sdk/link/stream_serve.h"

namespace brisklet::platform {

// The fields are filled by position, in the order StreamTexts declares them. The error texts each
// take exactly one argument, so each needs its one placeholder; the start and end texts are logged
// without arguments and must contain none.
const StreamTexts kSchemaTexts{"Schema",
                               "启动驱动schema stream",
                               "驱动schema stream错误,%v",
                               "关闭驱动schema stream",
                               "schema stream err,%w",
                               "schema stream err, %w",
                               true,
                               "驱动配置(schema)返回到驱动管理错误,%v"};
const StreamTexts kStartTexts{"启动驱动",
                              "启动驱动start stream",
                              "驱动start stream错误,%v",
                              "关闭驱动start stream",
                              "start stream err,%w",
                              "start stream err, %w",
                              true,
                              "启动驱动(start)结果返回到驱动管理错误,%v"};
const StreamTexts kRunTexts{"执行指令",
                            "启动驱动run stream",
                            "驱动run stream错误,%v",
                            "关闭驱动run stream",
                            "run stream err,%w",
                            "run stream err, %w",
                            true,
                            "执行指令(run)结果返回到驱动管理错误,%v"};
const StreamTexts kWriteTagTexts{"写数据点",
                                 "启动驱动writeTag stream",
                                 "驱动writeTag stream错误,%v",
                                 "关闭驱动writeTag stream",
                                 "writeTag stream err,%w",
                                 "writeTag stream err, %w",
                                 true,
                                 "写数据点(writeTag)结果返回到驱动管理错误,%v"};
const StreamTexts kBatchRunTexts{"批量执行指令",
                                 "启动驱动batchRun stream",
                                 "驱动batchRun stream错误,%v",
                                 "关闭驱动batchRun stream",
                                 "batchRun stream err,%w",
                                 "batchRun stream err, %w",
                                 true,
                                 "批量执行指令(batchRun)结果返回到驱动管理错误,%v"};
// With recvWraps false, ServeStream formats the receive failure through Errorf, so the flag and
// the %s in recvErr have to change together.
const StreamTexts kDebugTexts{"调试",
                              "启动驱动debug stream",
                              "驱动debug stream错误,%v",
                              "关闭驱动debug stream",
                              "debug stream err,%w",
                              "debug stream err, %s",
                              false,
                              "调试(debug)结果返回到驱动管理错误,%v"};
const StreamTexts kHttpProxyTexts{"Http代理",
                                  "启动驱动http proxy stream",
                                  "驱动http proxy stream错误,%v",
                                  "关闭驱动http proxy stream",
                                  "http proxy stream err,%w",
                                  "http proxy stream err, %s",
                                  false,
                                  "http代理(httpProxy)请求结果返回到驱动管理错误,%v"};

// The group is read once, here. A context made before the start stream sets a new group keeps the
// old one, or none.
Context WithGroup(const Context& ctx, const sdk::GroupId& group) {
  std::string text = group.Get();
  return text.empty() ? ctx : logger::NewGroupContext(ctx, std::move(text));
}

// The cap is 100 years of 365 days, or 3,153,600,000 seconds. A Timeout of 30 stays 30 seconds, a
// larger value than the cap is cut to it, and zero passes through as zero.
std::chrono::seconds DriverTimeout(const sdk::DriverConfig& driver) {
  // Clamp absurd settings: a deadline centuries away is no deadline, but must not overflow.
  uint64_t secs = std::min<uint64_t>(driver.Timeout, uint64_t{100} * 365 * 24 * 3600);
  return std::chrono::seconds(secs);
}

Error OversizeError(const sdk::GrpcConfig& link, size_t size) {
  const int64_t limit = sdk::MaxMessageBytes(link);
  // The limit itself is still accepted: with a limit of 4,194,304 bytes, a message of that size
  // passes and one of 4,194,305 is refused. The shift by 20 in the error text then prints that
  // limit as 4 MiB.
  if (size <= static_cast<uint64_t>(limit)) return {};
  return Error::Errorf("请求过大: %d 字节, 超过 driverGrpc.maxMessageSize (%d MiB)", static_cast<uint64_t>(size),
                       limit >> 20);
}

// Built on the background context, not on that of the stream, so the end of a stream does not by
// itself cancel an operation already running. The timeout counts from this call, which the
// handlers make inside their own task. The caller has to invoke the returned function once the
// operation is over.
std::pair<Context, std::function<void()>> OperationContext(const sdk::Config& config, const sdk::GroupId& group,
                                                           const char* module) {
  auto [ctx, cancel] = Context::Background().WithTimeout(DriverTimeout(config.Driver));
  return {WithGroup(logger::NewModuleContext(ctx, module), group), cancel};
}

void RunStreamLoop(const Generation& gen, const StreamTexts& t, const std::function<Error(const Context&)>& serve,
                   const std::shared_ptr<logger::RepeatLimiter>& limiter, const sdk::Config& config,
                   const sdk::GroupId& group) {
  const auto wait = std::chrono::seconds(std::max<int64_t>(config.DriverGrpc.WaitTime, 0));
  for (;;) {
    if (gen.ctx.Done()) {
      logger::Default().WithRepeatLimit(limiter, logger::Level::Info).Infof(t.endText);
      return;
    }
    // Deliberately not derived from the supervision context: a stream ends with its channel.
    Context ctx = WithGroup(Context::Background(), group);
    auto log =
        logger::WithContext(logger::NewModuleContext(ctx, t.module)).WithRepeatLimit(limiter, logger::Level::Info);
    limiter->Flush(log, false);
    log.Infof(t.startText);
    if (Error err = serve(ctx)) {
      // A stream cancelled because the link itself is stopping or restarting ended as asked: that
      // is a note for the log, not an error to alert on.
      if (gen.ctx.Done()) {
        log.Infof(t.errorText, err);
      } else {
        log.Errorf(t.errorText, err);
      }
    }
    gen.ctx.WaitFor(wait);
  }
}

// Starts one long-running task for each row of the table. Every task holds the generation by
// shared pointer, so the references passed down to ServeStream stay valid even if the client lets
// go of that generation first.
void Client::startStreams(std::shared_ptr<Generation> gen) {
  using Op = Error (Client::*)(Generation&, const Context&);
  // A new stream needs a row here that pairs its texts with its member function; without one its
  // loop is not started.
  static constexpr std::pair<const StreamTexts*, Op> kStreams[] = {
      {&kSchemaTexts, &Client::SchemaStream},     {&kStartTexts, &Client::StartStream},
      {&kRunTexts, &Client::RunStream},           {&kWriteTagTexts, &Client::WriteTagStream},
      {&kBatchRunTexts, &Client::BatchRunStream}, {&kDebugTexts, &Client::DebugStream},
      {&kHttpProxyTexts, &Client::HttpProxyStream},
  };
  // Not a structured binding: clang before 16 cannot capture one, and the fuzz build uses clang 14.
  for (const auto& stream : kStreams) {
    const StreamTexts* texts = stream.first;
    const Op op = stream.second;
    // The texts pointer and the member pointer are captured by value because the task can outlive
    // this loop. The inner lambda may capture by reference, since RunStreamLoop calls it only
    // while this task's own frame is alive.
    tasks_.Go([this, gen, texts, op] {
      RunStreamLoop(
          *gen, *texts, [&](const Context& ctx) { return (this->*op)(*gen, ctx); }, limiter_, config_, group_);
    });
  }
}

// The other handler streams below follow this pattern. ServeStream reads on the loop's thread, and
// the callback only starts a task, so the next request can be read while the driver still works on
// this one. The task shares ownership of the call, so an answer that comes after the stream has
// closed still finds a live object and gets an error from Send.
Error Client::SchemaStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::SchemaResult, wire::SchemaRequest>;
  return ServeStream<wire::SchemaResult, wire::SchemaRequest>(
      gen, ctx, kSchemaTexts, config_, group_,
      [](Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); },
      [this](std::shared_ptr<Call> call, wire::SchemaRequest req) {
        tasks_.Go([this, call, req = std::move(req)] {
          auto [octx, release] = OperationContext(config_, group_, kSchemaTexts.module);
          auto text = driver_.Schema(octx, app_);
          // The two MakeResult overloads are picked by hand: the schema is wrapped in an Any to
          // become the envelope's result, while a failure passes only its error.
          entity::GrpcResult res =
              text.ok() ? MakeResult(common::Result<common::Any>(common::Any(text.value()))) : MakeResult(text.error());
          Answer(*call, req.request(), res, logger::WithContext(octx), kSchemaTexts.sendErr);
          // Release is a plain function, not a guard, so a return added earlier in a task would
          // have to call it too. It comes after Answer, whose logger is built from octx.
          release();
        });
      });
}

namespace {

// Shared by the run and writeTag streams, whose requests have the same wire type. The command
// payload is copied byte for byte and not parsed here.
entity::Command ToCommand(const wire::RunRequest& r) {
  entity::Command c;
  c.Table = r.tableid();
  c.Id = r.id();
  c.SerialNo = r.serialno();
  c.Command.assign(r.command().begin(), r.command().end());
  return c;
}

}  // namespace

// Requests may overlap. If one takes five seconds and the next takes one, the second is answered
// first, and the request id copied into each answer tells them apart.
Error Client::RunStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::RunResult, wire::RunRequest>;
  return ServeStream<wire::RunResult, wire::RunRequest>(
      gen, ctx, kRunTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.RunStream(c); },
      [this](std::shared_ptr<Call> call, wire::RunRequest req) {
        tasks_.Go([this, call, req = std::move(req)] {
          auto [octx, release] = OperationContext(config_, group_, kRunTexts.module);
          auto r = driver_.Run(octx, app_, ToCommand(req));
          Answer(*call, req.request(), MakeResult(r), logger::WithContext(octx), kRunTexts.sendErr);
          release();
        });
      });
}

// Uses the same wire types and ToCommand as RunStream; only the stub method, the texts and the
// driver call differ. A change to the shared conversion therefore affects both streams.
Error Client::WriteTagStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::RunResult, wire::RunRequest>;
  return ServeStream<wire::RunResult, wire::RunRequest>(
      gen, ctx, kWriteTagTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); },
      [this](std::shared_ptr<Call> call, wire::RunRequest req) {
        tasks_.Go([this, call, req = std::move(req)] {
          auto [octx, release] = OperationContext(config_, group_, kWriteTagTexts.module);
          auto r = driver_.WriteTag(octx, app_, ToCommand(req));
          Answer(*call, req.request(), MakeResult(r), logger::WithContext(octx), kWriteTagTexts.sendErr);
          release();
        });
      });
}

Error Client::BatchRunStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::BatchRunResult, wire::BatchRunRequest>;
  return ServeStream<wire::BatchRunResult, wire::BatchRunRequest>(
      gen, ctx, kBatchRunTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); },
      [this](std::shared_ptr<Call> call, wire::BatchRunRequest req) {
        tasks_.Go([this, call, req = std::move(req)] {
          auto [octx, release] = OperationContext(config_, group_, kBatchRunTexts.module);
          entity::BatchCommand cmd;
          cmd.Table = req.tableid();
          // Ids keep the order and duplicates of the request, and an empty list is passed on as
          // well. The whole batch is one driver call and gets one answer, not one per id.
          cmd.Ids.assign(req.id().begin(), req.id().end());
          cmd.SerialNo = req.serialno();
          cmd.Command.assign(req.command().begin(), req.command().end());
          auto r = driver_.BatchRun(octx, app_, cmd);
          Answer(*call, req.request(), MakeResult(r), logger::WithContext(octx), kBatchRunTexts.sendErr);
          release();
        });
      });
}

// The same message type travels both ways. The answer is a fresh message with just the request id
// and the envelope set, and the envelope sits in the data field that held the input on the way
// down.
Error Client::DebugStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::Debug, wire::Debug>;
  return ServeStream<wire::Debug, wire::Debug>(
      gen, ctx, kDebugTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); },
      [this](std::shared_ptr<Call> call, wire::Debug req) {
        tasks_.Go([this, call, req = std::move(req)] {
          auto [octx, release] = OperationContext(config_, group_, kDebugTexts.module);
          common::Bytes data(req.data().begin(), req.data().end());
          auto r = driver_.Debug(octx, app_, data);
          Answer(*call, req.request(), MakeResult(r), logger::WithContext(octx), kDebugTexts.sendErr);
          release();
        });
      });
}

Error Client::HttpProxyStream(Generation& gen, const Context& ctx) {
  using Call = StreamCall<wire::HttpProxyResult, wire::HttpProxyRequest>;
  return ServeStream<wire::HttpProxyResult, wire::HttpProxyRequest>(
      gen, ctx, kHttpProxyTexts, config_, group_, [](Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); },
      [this](std::shared_ptr<Call> call, wire::HttpProxyRequest req) {
        tasks_.Go([this, call, req = std::move(req)] {
          auto [octx, release] = OperationContext(config_, group_, kHttpProxyTexts.module);
          entity::GrpcResult res;
          entity::HttpHeader header;
          // Stays empty when there are no headers or they decode, and only then is the driver
          // called.
          Error bad;
          if (!req.headers().empty()) {
            auto decoded = DecodeHttpHeaders(req.headers());
            if (decoded.ok()) {
              header = std::move(decoded.value());
            } else {
              // Undecodable headers fail this request alone: the error goes back as a 400 answer
              // and the stream stays open.
              bad = Error::Errorf("http proxy stream err, %v", decoded.error());
            }
          }
          if (bad) {
            res = MakeResult(bad);
          } else {
            common::Bytes body(req.data().begin(), req.data().end());
            res = MakeResult(driver_.HttpProxy(octx, app_, req.type(), header, body));
          }
          Answer(*call, req.request(), res, logger::WithContext(octx), kHttpProxyTexts.sendErr);
          release();
        });
      });
}

}  // namespace brisklet::platform
