/*
 * Keeps contexts by id behind a reader/writer lock, creates them on first request and announces
 * each creation on standard output. Work that may be slow, such as output, counting entries or
 * destroying contexts, is set up under the lock through local copies and done once it is released.
 * Contexts are shared pointers, so a removed one lives on while a caller still holds it.
 */
#include "driver/shared_store/context_map.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "common/format.h"
#include "common/logger.h"

namespace brisklet::driver::shared_store {

namespace {

// One write where the kernel allows it, so lines of concurrent writers do not interleave.
void WriteStdout(std::string_view text) {
  // write may take only part of the text, so the loop goes on with the rest.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it: the line is informational
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ContextMap::ContextMap(std::string createdLine, std::shared_ptr<StoreBounds> bounds, size_t capacity)
    : createdLine_(std::move(createdLine)), bounds_(std::move(bounds)) {
  contexts_.reserve(capacity);
}

std::shared_ptr<DataContext> ContextMap::Get(const std::string& id) {
  {
    std::shared_lock lk(lock_);
    auto it = contexts_.find(id);
    if (it != contexts_.end()) return it->second;
  }
  std::shared_ptr<DataContext> ctx;
  size_t count = 0;
  {
    std::unique_lock lk(lock_);
    auto [it, inserted] = contexts_.try_emplace(id);
    // Another thread may have added the id between the two locks; its context is returned and no
    // second line is written. A new slot starts out null and is filled before the writer lock is
    // released, so readers never see it empty.
    if (!inserted) return it->second;
    it->second = NewDataContext(bounds_);
    ctx = it->second;
    count = contexts_.size();
  }
  std::string line = common::Format(createdLine_, id, count);
  if (logger::StandardStreamsCarryJson()) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    logger::WriteStandardRecord(false, line);
  } else {
    WriteStdout(line);
  }
  return ctx;
}

void ContextMap::Remove(const std::string& id) {
  // Declared before `lk`, because locals are destroyed in reverse order: the lock goes first, then
  // the context.
  std::shared_ptr<DataContext> dropped;  // its values are released after the lock
  std::unique_lock lk(lock_);
  auto it = contexts_.find(id);
  if (it == contexts_.end()) return;
  dropped = std::move(it->second);
  contexts_.erase(it);
}

std::vector<std::string> ContextMap::Ids() const {
  std::shared_lock lk(lock_);
  std::vector<std::string> ids;
  ids.reserve(contexts_.size());
  for (const auto& [id, ctx] : contexts_) ids.push_back(id);
  return ids;
}

size_t ContextMap::Entries() const {
  std::vector<std::shared_ptr<DataContext>> all;  // sized after the map's lock is released
  {
    std::shared_lock lk(lock_);
    all.reserve(contexts_.size());
    for (const auto& [id, ctx] : contexts_) all.push_back(ctx);
  }
  // Contexts are sized one after another while others may change them, so the sum is not a
  // snapshot of a single moment.
  size_t n = 0;
  for (const auto& ctx : all) n += ctx->Size();
  return n;
}

void ContextMap::Retain(const std::unordered_set<std::string>& keep) {
  std::vector<std::shared_ptr<DataContext>> dropped;  // released after the lock
  std::unique_lock lk(lock_);
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    if (keep.count(it->first) != 0) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    // erase invalidates the iterator it is given, so the loop continues from the one it returns.
    it = contexts_.erase(it);
  }
}

}  // namespace brisklet::driver::shared_store
