// LaterFailure: the completion the data path gives each point it writes (mq/completion.h). A
// point the queue fails after accepting it is logged from the queue's thread with the same line
// as a refused write, naming the sender and the point's table, id and time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "sdk/entity/entities.h"
#include "sdk/entity/entity_json.h"

namespace brisklet::driver {

using common::Context;
using common::Error;

// What a point's completion keeps to write the failure line from the queue's thread: the sender
// and the point's identity, not its values, and the data path's repeat limiter, so that a queue
// giving up many points at once (an outage that outlasts its buffer) is not a line per point.
// The texts lie in place, back to back, unless they are unusually long: no allocation per point.
class LaterFailure {
 public:
  LaterFailure(std::string_view sender, const entity::Point& p, std::shared_ptr<logger::RepeatLimiter> limiter)
      : time_(p.UnixTime), limiter_(std::move(limiter)) {
    const size_t total = sender.size() + p.ID.size() + p.Table.size();
    char* out = packed_;
    lengths_ = {static_cast<uint32_t>(sender.size()), static_cast<uint32_t>(p.ID.size()),
                static_cast<uint32_t>(p.Table.size())};
    if (total > sizeof packed_) {
      spill_.reserve(total);
      spill_.append(sender).append(p.ID).append(p.Table);
      spilled_ = true;
      return;
    }
    for (std::string_view t : {sender, std::string_view(p.ID), std::string_view(p.Table)}) {
      std::memcpy(out, t.data(), t.size());
      out += t.size();
    }
  }

  void operator()(const Error& e) const {
    if (!e) return;
    const char* base = spilled_ ? spill_.data() : packed_;
    entity::Point p;
    p.ID.assign(base + lengths_[0], lengths_[1]);
    p.Table.assign(base + lengths_[0] + lengths_[1], lengths_[2]);
    p.UnixTime = time_;
    logger::Logger L = logger::WithContext(logger::NewModuleContext(Context::Background(), "数据处理"));
    if (limiter_) L = L.WithRepeatLimit(limiter_);
    L.Errorf("发送实时数据失败, remoteAddr = %s, point = %v, %+v", std::string(base, lengths_[0]), p, e);
  }

 private:
  char packed_[80];
  std::array<uint32_t, 3> lengths_{};
  bool spilled_ = false;
  std::string spill_;
  int64_t time_;
  std::shared_ptr<logger::RepeatLimiter> limiter_;
};

}  // namespace brisklet::driver
