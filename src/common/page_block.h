// PageBlock: a block of memory straight from the system (an anonymous mapping) that goes back to it
// when dropped. For the blocks of backlogs that grow and shrink by whole blocks (messages waiting
// for a slow broker): a backlog that drained leaves nothing behind in the allocator's caches, and
// its memory is not mixed with the small objects that would keep it from being given back.
#pragma once

#include <cstddef>
#include <utility>

namespace brisklet::common {

class PageBlock {
 public:
  PageBlock() = default;
  // At least `size` bytes (whole pages), uninitialised; throws std::bad_alloc when the system has
  // none.
  explicit PageBlock(size_t size);
  ~PageBlock();
  PageBlock(PageBlock&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PageBlock& operator=(PageBlock&& o) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  // Gives the pages beyond the first `size` bytes back; the block keeps what they held before.
  void Shrink(size_t size);

  char* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace brisklet::common
