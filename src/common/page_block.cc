/*
 * Maps anonymous pages for a block and unmaps them on shrinking, move assignment or destruction,
 * keeping data_ null exactly when size_ is zero.
 */
#include "common/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace brisklet::common {

namespace {

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192, while 0 stays 0.
size_t Pages(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

PageBlock::PageBlock(size_t size) {
  size_ = Pages(size);
  if (size_ == 0) return;
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

void PageBlock::Shrink(size_t size) {
  const size_t keep = Pages(size);
  if (keep >= size_) return;
  munmap(data_ + keep, size_ - keep);
  size_ = keep;
  // Marks the block empty, so the destructor does not unmap a zero-length range.
  if (keep == 0) data_ = nullptr;
}

PageBlock::~PageBlock() {
  if (data_) munmap(data_, size_);
}

PageBlock& PageBlock::operator=(PageBlock&& o) noexcept {
  if (this != &o) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

}  // namespace brisklet::common
