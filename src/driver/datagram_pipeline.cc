/*
 * Takes a datagram from raw bytes to written points. Handle wraps Run with the bookkeeping for
 * observers; Run calls Parse for the points and then Write for each of them. Parse borrows a VM,
 * calls the handler, checks the result's kind and size before copying it out, and maps the copy to
 * devices. A failure at any stage becomes a log line and, where a trace or outcome is present, its
 * error. The logger, the record storage and the outcome are kept between datagrams, so calls must
 * not overlap.
 */
#include "driver/datagram_pipeline.h"

#include <algorithm>
#include <limits>

#include "common/process_metrics.h"
#include "driver/later_failure.h"
#include "driver/result_mapper.h"
#include "driver/script_vm.h"
#include "script/buffer.h"
#include "script/engine/engine.h"
#include "sdk/entity/entity_json.h"

namespace brisklet::driver {

using common::Context;
using common::Error;
using common::Result;

// A message limit of 1 MiB gives 16 MiB; with no message limit, a 64 MiB script heap gives 128
// MiB. If both are 0 the result is 0, which Limits reads as no limit.
size_t DatagramPipeline::ResultByteLimit(uint64_t maxMessageBytes, uint64_t scriptMemoryBytes) {
  const uint64_t limit =
      maxMessageBytes > 0 ? maxMessageBytes * kResultMessages : scriptMemoryBytes * 2;
  // Clamped so that a 64-bit limit does not wrap to a small one where size_t is narrower.
  return static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
}

DatagramPipeline::DatagramPipeline(entity::App& app, const sdk::GroupId& group,
                                   std::shared_ptr<const DeviceMgr> deviceMgr,
                                   std::shared_ptr<shared_store::Store> sharedStore,
                                   std::shared_ptr<const script::engine::Program> script, Limits limits)
    : app_(&app),
      group_(group),
      deviceMgr_(std::move(deviceMgr)),
      sharedStore_(std::move(sharedStore)),
      script_(std::move(script)),
      limits_(limits),
      vmPool_([this]() {
        // Runs each time the pool makes a VM, not during construction, so it reads the group id
        // and limiter_ as they are at that moment. It captures `this`, one reason the pipeline can
        // be neither copied nor moved.
        script::engine::RunOptions run;
        run.timeLimit = limits_.handlerTime;
        run.stop = stop_;
        return NewScriptVM("数据处理脚本", group_.Get(), sharedStore_, deviceMgr_, *script_, run, limiter_);
      }),
      handlerErrors_(metrics::HandlerErrors()),
      handlerTimeouts_(metrics::HandlerTimeouts()),
      handlerDuration_(metrics::HandlerDuration()),
      emptyResults_(metrics::DatagramsEmpty()) {
  handlerRun_.timeLimit = limits_.handlerTime;
  // The same signal is given to new VMs' top-level runs and to handler calls, so one StopRuns
  // reaches both.
  handlerRun_.stop = stop_;
  if (limits_.handlerTime.count() > 0) {
    handlerRun_.timeLimitReason =
        Error::Errorf("数据处理脚本执行超过 %d 秒, 已被中止 (script.timeout)",
                      std::chrono::duration_cast<std::chrono::seconds>(limits_.handlerTime).count());
  }
}

void DatagramPipeline::WarmUp() {
  auto vm = vmPool_.Get();
  if (vm) vmPool_.Put(std::move(*vm));
}

void DatagramPipeline::SetRepeatLimit(std::shared_ptr<logger::RepeatLimiter> limiter) {
  limiter_ = std::move(limiter);
  // The cached logger was built around the previous limiter; dropping it makes the next log()
  // build one with the new limiter.
  log_.reset();
}

bool DatagramPipeline::FlushSuppressed(bool all) {
  return limiter_ && limiter_->Flush(log(), all);
}

const logger::Logger& DatagramPipeline::log() {
  // Read before group_.Get(): if the id changes in between, the older version is stored and the
  // next call simply rebuilds the logger. The other order could keep an outdated id for good.
  const uint64_t version = group_.Version();
  if (!log_ || version != logGroupVersion_) {
    logger::Logger l = logger::WithContext(
        logger::NewModuleContext(logger::NewGroupContext(Context::Background(), group_.Get()), "数据处理"));
    log_ = std::make_unique<logger::Logger>(limiter_ ? l.WithRepeatLimit(limiter_) : l);
    logGroupVersion_ = version;
  }
  return *log_;
}

void DatagramPipeline::LineKeeper::Line(logger::Level level, std::string_view msg, const logger::Fields& bound,
                                        const logger::Fields& extra) {
  // Beyond the cap lines are only counted: 20 lines leave 16 kept and moreLines at 4.
  if (outcome_.log.size() >= DatagramOutcome::kMaxLines) {
    ++outcome_.moreLines;
    return;
  }
  LogLine& line = outcome_.log.emplace_back();
  line.level = level;
  line.msg.assign(msg.substr(0, std::min(msg.size(), DatagramOutcome::kMaxLineBytes)));
  auto pick = [&](const logger::Fields& fields) {
    for (const auto& [k, v] : fields) {
      if (!v.IsString()) continue;
      if (k == "module") line.module = v.AsString();
      if (k == "key") line.key = v.AsString();
    }
  };
  // Bound fields first, then those of the call, so a "module" or "key" given with the line itself
  // replaces the bound one.
  pick(bound);
  pick(extra);
}

void DatagramPipeline::Handle(const UdpAddr& sender, std::span<const uint8_t> data, Trace* trace) {
  // With nobody watching, no outcome is filled and no line is collected.
  if (observers_.empty()) return Run(sender, data, trace, nullptr);
  DatagramOutcome& o = outcome_;
  o.Clear();
  o.time = std::chrono::system_clock::now();
  // Sender and data are borrowed from the caller, not copied. An observer that needs them after
  // Handled returns must take its own copy.
  o.sender = &sender;
  o.data = data;
  logger::LineObserver* before = logger::SetThreadLineObserver(&lineKeeper_);
  Run(sender, data, trace, &o);
  // Restored before the observers are told, so lines they log themselves do not end up in the
  // outcome they are reading, and an observer installed by an outer caller gets its lines back.
  logger::SetThreadLineObserver(before);
  for (const auto& observer : observers_) observer->Handled(o);
}

void DatagramPipeline::Run(const UdpAddr& sender, std::span<const uint8_t> data, Trace* trace,
                           DatagramOutcome* outcome) {
  const logger::Logger& L = log();
  if (data.empty()) {
    L.Warnf("接收到的数据长度为 0, remoteAddr = %s", sender.text);
    if (trace) trace->error = Error::New("接收到的数据长度为 0");
    if (outcome) outcome->error = Error::New("接收到的数据长度为 0");
    return;
  }
  L.Debugf("接收到数据, remoteAddr = %s, size = %d, data = %+v", sender.text, data.size(), data);
  // Parse fills one vector only: the trace's if there is one, otherwise the outcome's. With
  // neither it gets null and falls back to the pipeline's own storage.
  std::vector<ParseResult>* records = trace ? &trace->records : outcome ? &outcome->records : nullptr;
  auto points = Parse(sender, data, records);
  // Done before the error check, so whatever records Parse stored are passed on even when it
  // failed.
  if (trace && outcome) outcome->records = trace->records;
  if (!points) {
    L.Warnf("解析数据失败, remoteAddr = %s, data = %+v, %+v", sender.text, data, points.error());
    if (trace) trace->error = points.error();
    if (outcome) outcome->error = points.error();
    return;
  }
  // An empty result is no failure: neither trace nor outcome gets an error, and nothing is
  // written.
  if (points->empty()) {
    L.Debugf("数据解析结果为空, remoteAddr = %s, data = %+v", sender.text, data);
    return;
  }
  for (const entity::Point& p : *points) {
    // A refused point does not stop those after it. One flag is pushed per point, so written[i]
    // belongs to points[i].
    const bool written = Write(L, sender, p, trace);
    if (outcome) outcome->written.push_back(written);
  }
  if (trace) {
    // When both want the points, the copy has to come before the move on the next line empties the
    // source.
    if (outcome) outcome->points = *points;
    trace->points = std::move(*points);
  } else if (outcome) {
    outcome->points = std::move(*points);
  }
}

// True means only that WritePoints returned no error. The completion is given neither trace nor
// outcome, so a failure reported later changes neither failedWrites nor the `written` flag.
bool DatagramPipeline::Write(const logger::Logger& L, const UdpAddr& sender, const entity::Point& p, Trace* trace) {
  // The queue may still fail the point after accepting it; the line is then the same, written
  // from the queue's thread, with the point's identity.
  Error err = app_->WritePoints(p, mq::Completion(LaterFailure(sender.text, p, limiter_)));
  if (err) {
    L.Errorf("发送实时数据失败, remoteAddr = %s, point = %v, %+v", sender.text, p, err);
    if (trace) ++trace->failedWrites;
    return false;
  }
  return true;
}

Result<std::vector<entity::Point>> DatagramPipeline::Parse(const UdpAddr& sender, std::span<const uint8_t> data,
                                                           std::vector<ParseResult>* records) {
  const logger::Logger& L = log();
  L.Debugf("接收到数据, data = %+v", data);

  auto made = vmPool_.Get();
  if (!made) {
    handlerErrors_.Inc();
    return made.error();
  }
  // Held until Parse returns, because the handler's result is a value of this VM and is still read
  // from it below.
  PooledVm vm(vmPool_, std::move(*made));

  const auto began = std::chrono::steady_clock::now();
  auto result = vm->CallHandler(sender, data, handlerRun_);
  // Observed before the result is checked, so failed and interrupted calls count too. The time
  // covers the handler call alone, not the export or the mapping.
  handlerDuration_.ObserveNanos(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count()));
  if (!result) {
    // The only interruption of a handler call is its time limit (or the driver stopping it).
    (script::engine::IsInterrupted(result.error()) ? handlerTimeouts_ : handlerErrors_).Inc();
    L.Warnf("执行数据处理脚本失败, remoteAddr = %s, data = %+v, %+v", sender.text, data, result.error());
    return result.error();
  }

  script::engine::Vm& engineVm = vm->vm();
  if (!script::IsValid(*result)) {
    // This export serves only the log line; if it fails, an empty value is printed and the
    // datagram is dropped all the same.
    auto host = engineVm.Export(*result, script::engine::NumberExport::IntegersAsInt64, {}, limits_.resultBytes);
    L.Warnf("数据处理脚本未返回有效对象, remoteAddr = %s, data = %+v, result = %+v", sender.text, data,
            host ? *host : common::Any());
    handlerErrors_.Inc();
    emptyResults_.Inc();
    return Error::New("数据处理脚本未返回有效数据");
  }

  if (limits_.records > 0) {
    // Counted before the result is read: a million records would cost their copy first.
    auto n = engineVm.ArrayLength(*result);
    // The limit itself is allowed: with 1000, a result of 1000 records passes and one of 1001 is
    // refused whole, not cut. If the length cannot be read, the check is skipped and the export
    // below decides.
    if (n && *n > limits_.records) {
      L.Warnf("数据处理脚本返回 %d 条记录, 超过上限 %d (script.maxRecords), remoteAddr = %s, data = %+v", *n,
              limits_.records, sender.text, data);
      return Error::Errorf("数据处理脚本返回记录过多, %d 条超过上限 %d (script.maxRecords)", *n, limits_.records);
    }
  }
  // Numbers as doubles: what the copy through JSON gives, so the records are read in one pass.
  // Reading the result may run its getters: they get the handler's time limit.
  // Bounded in bytes as it goes: a value shared by many records is copied once for each.
  auto exported =
      engineVm.Export(*result, script::engine::NumberExport::AlwaysFloat64, handlerRun_, limits_.resultBytes);
  // A getter that throws, the time limit or the byte limit can each end the export; no part of the
  // result is mapped then.
  if (!exported) {
    L.Warnf("解析数据脚本返回结果失败, remoteAddr = %s, data = %+v, result = %+v, %s", sender.text, data,
            common::Any(), exported.error());
    handlerErrors_.Inc();
    return Error::Errorf("数据处理脚本返回结果不正确, %+v", exported.error());
  }
  // Passing records_ when the caller wants no records lets its storage serve one datagram after
  // another.
  auto points = MapResults(*exported, *deviceMgr_, DatagramInfo{sender.text, data}, L, records ? records : &records_);
  // No points and no error: the handler returned no records, which no other series shows.
  if (points && points->empty()) emptyResults_.Inc();
  return points;
}

}  // namespace brisklet::driver
