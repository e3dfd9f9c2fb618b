// Driver log messages for the platform's users: {"message":...,"time":"YYYY-MM-DD HH:MM:SS"}
// published on logs/<project>/<level>/<table>/<id>. Failures are dropped silently: a driver's
// log call must never fail or block on the platform's account.
#include <ctime>

#include "common/json_writer.h"
#include "sdk/app.h"

namespace brisklet::sdk {
namespace {

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so log calls on several threads do not share the static
  // buffer of localtime.
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

common::Result<std::string> LogPayload(const Any& message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("message");
  w.Value(message);
  w.Key("time");
  w.String(LocalTimeText());
  w.EndObject();
  // The writer's error is checked once, at the end. A message that cannot be encoded gives up the
  // whole payload, so the partial text in out is not published.
  if (w.error()) return w.error();
  return out;
}

void Publish(mq::MQ* queue, const mq::Segments& segments, const Any& message) {
  if (!queue) return;
  auto payload = LogPayload(message);
  if (!payload.ok()) return;
  // The span below borrows these bytes without copying, so payload has to live until Publish
  // returns.
  const auto& text = payload.value();
  (void)queue->Publish(Context::Background(), segments,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

void Application::publishLog(const char* level, const std::string& table, const std::string& id,
                             const Any& message) {
  // Held shared through the whole publish, because the raw queue pointer must stay valid; log
  // calls can run side by side, while an exclusive holder of queueMu_ has to wait.
  std::shared_lock lk(queueMu_);
  Publish(queue_.get(), {"logs", config_.Project, level, table, id}, message);
}

void Application::LogDebug(const std::string& table, const std::string& id, const Any& message) {
  publishLog("debug", table, id, message);
}

void Application::LogInfo(const std::string& table, const std::string& id, const Any& message) {
  publishLog("info", table, id, message);
}

void Application::LogWarn(const std::string& table, const std::string& id, const Any& message) {
  publishLog("warn", table, id, message);
}

void Application::LogError(const std::string& table, const std::string& id, const Any& message) {
  publishLog("error", table, id, message);
}

// Adds neither project nor level: topic "x" gives the segments "logs" and "x".
void Application::Log(const std::string& topic, const Any& message) {
  std::shared_lock lk(queueMu_);
  Publish(queue_.get(), {"logs", topic}, message);
}

}  // namespace brisklet::sdk
