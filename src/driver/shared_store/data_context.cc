#include "driver/shared_store/data_context.h"

#include <mutex>

namespace brisklet::driver::shared_store {

namespace {

size_t BytesOf(const std::string& key, const DataValuePtr& value) {
  return value ? value->bytes : EntryBytes(key, 0);
}

}  // namespace

std::shared_ptr<DataContext> NewDataContext(std::shared_ptr<StoreBounds> bounds) {
  return bounds ? std::make_shared<DataContext>(std::move(bounds)) : std::make_shared<DataContext>();
}

DataContext::DataContext(std::shared_ptr<StoreBounds> bounds) : bounds_(std::move(bounds)) {}

// A context dropped by id lives on while a script still holds an object for it; only now do its
// entries leave the store.
DataContext::~DataContext() { bounds_->Release(bytes_, data_.size()); }

common::Error DataContext::Put(const std::string& key, DataValuePtr value, const char* function) {
  DataValuePtr previous;  // released after the lock: dropping a script value is not free
  size_t bytes = BytesOf(key, value);
  std::unique_lock lk(lock_);
  auto it = data_.find(key);
  bool replaces = it != data_.end();
  size_t old = replaces ? BytesOf(key, it->second) : 0;
  if (common::Error err = bounds_->Change(function, static_cast<int64_t>(bytes) - static_cast<int64_t>(old),
                                          replaces ? 0 : 1)) {
    return err;
  }
  bytes_ += bytes - old;
  if (replaces) {
    previous = std::move(it->second);
    it->second = std::move(value);
  } else {
    data_.emplace(key, std::move(value));
  }
  return {};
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
  size_t bytes = BytesOf(key, v);
  data_.erase(it);
  bytes_ -= bytes;
  bounds_->Release(bytes, 1);
  return v;
}

void DataContext::Clear() {
  std::unordered_map<std::string, DataValuePtr> old;
  std::unique_lock lk(lock_);
  old.swap(data_);
  size_t bytes = bytes_;
  bytes_ = 0;
  lk.unlock();
  bounds_->Release(bytes, old.size());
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

size_t DataContext::Bytes() const {
  std::shared_lock lk(lock_);
  return bytes_;
}

}  // namespace brisklet::driver::shared_store
