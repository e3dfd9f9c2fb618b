/*
 * Keeps entries by key behind a reader/writer lock: lookups share it, changes take it alone.
 * Entries are handed out as shared pointers, so one already read outlives its replacement or
 * removal.
 */
#include "driver/shared_store/data_context.h"

#include <mutex>

namespace brisklet::driver::shared_store {

std::shared_ptr<DataContext> NewDataContext() { return std::make_shared<DataContext>(); }

void DataContext::Put(const std::string& key, DataValuePtr value) {
  DataValuePtr previous;  // released after the lock: dropping a script value is not free
  std::unique_lock lk(lock_);
  // A new key gets an empty slot here, which leaves `previous` null; for a known key it takes the
  // old entry.
  DataValuePtr& slot = data_[key];
  previous = std::move(slot);
  slot = std::move(value);
}

bool DataContext::ContainsKey(const std::string& key) const {
  std::shared_lock lk(lock_);
  return data_.count(key) != 0;
}

DataValuePtr DataContext::Get(const std::string& key) const {
  std::shared_lock lk(lock_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

// The returned entry is dropped here, after GetAndRemove has released its lock.
void DataContext::Remove(const std::string& key) { (void)GetAndRemove(key); }

DataValuePtr DataContext::GetAndRemove(const std::string& key) {
  std::unique_lock lk(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return nullptr;
  DataValuePtr v = std::move(it->second);
  data_.erase(it);
  return v;
}

void DataContext::Clear() {
  std::unordered_map<std::string, DataValuePtr> old;
  std::unique_lock lk(lock_);
  // The swap takes constant time however many entries there are; they are destroyed with `old`,
  // after the unlock.
  old.swap(data_);
  lk.unlock();
}

std::vector<std::string> DataContext::Keys() const {
  std::shared_lock lk(lock_);
  std::vector<std::string> keys;
  keys.reserve(data_.size());
  for (const auto& [k, v] : data_) keys.push_back(k);
  return keys;
}

size_t DataContext::Size() const {
  std::shared_lock lk(lock_);
  return data_.size();
}

}  // namespace brisklet::driver::shared_store
