/*
 * Holds messages that cannot be sent yet, in memory blocks and, when a folder is configured, in a
 * disk store behind them. Push appends to memory or spills to disk; Drain and Take refill memory
 * from disk and hand out the oldest messages as fast as the pace allows. popped_ counts the
 * messages that left memory, and marks_ ties those counts to disk positions, so that MarkDelivered
 * and DiskTick can acknowledge what was read from disk. Entry points such as Push, Drain and Take
 * lock mu_, while helpers such as Refill, Spill and PopFront expect it held.
 */
#include "mq/outbound_buffer.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/logger.h"
#include "common/process_metrics.h"

namespace brisklet::mq {

namespace {

constexpr size_t kHeader = 8;  // destination size, payload size: 4 bytes each

// Copied with memcpy because a header starts wherever the previous message ended, which need not
// be a multiple of four.
void PutU32(char* at, uint32_t v) { std::memcpy(at, &v, sizeof v); }
uint32_t GetU32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

OutboundBuffer::Limits OutboundBuffer::LimitsOf(const BufferConfig& c) {
  Limits l{static_cast<size_t>(c.Messages), static_cast<size_t>(c.Bytes), c.DrainRate};
  l.disk.folder = c.Path;
  l.disk.maxBytes = c.MaxDiskBytes;
  // An interval of zero means a sync with every batch. A setting that does not parse leaves the
  // policy at its default.
  if (auto sync = ParseBufferSync(c.Sync)) {
    l.disk.sync = sync->never ? spool::SyncPolicy::kNever
                  : sync->every.count() == 0 ? spool::SyncPolicy::kEveryBatch
                                             : spool::SyncPolicy::kInterval;
    if (l.disk.sync == spool::SyncPolicy::kInterval) l.disk.syncEvery = sync->every;
  }
  return l;
}

// The metric members read transport_, so the class must declare it before them: members are
// initialised in declaration order, not in the order written here.
OutboundBuffer::OutboundBuffer(Limits limits, std::string transport, std::string_view label, Now now)
    : limits_(limits),
      now_(now),
      transport_(std::move(transport)),
      waiting_(metrics::QueueBuffered(label.empty() ? metrics::TransportLabel(transport_) : std::string(label))),
      droppedTotal_(
          metrics::QueueBufferDropped(label.empty() ? metrics::TransportLabel(transport_) : std::string(label))),
      drainRate_(metrics::QueueDrainRate(label.empty() ? metrics::TransportLabel(transport_) : std::string(label))),
      pace_(limits.drainRate),
      label_(label.empty() ? metrics::TransportLabel(transport_) : std::string(label)) {
  // store_ stays null here, which the other methods take to mean memory only.
  if (limits_.disk.folder.empty() || limits_.messages == 0) return;
  // The start let a folder through whose parents are still to be made (mq.buffer.path's check).
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(limits_.disk.folder).parent_path(), ec);
  auto store = spool::Store::Open(limits_.disk);
  if (!store) {
    // The start checked the folder; what went wrong since costs the disk stage, not the service.
    logger::Default().Errorf("%s 磁盘缓冲无法打开, 仅使用内存缓冲: %s", transport_, store.error());
    return;
  }
  store_ = std::move(*store);
  diskRoom_.store(true, std::memory_order_relaxed);
  onDisk_ = store_->GetStats().records;
  // Starting in the spilling state makes Push put new messages behind the records left on disk
  // instead of ahead of them in memory.
  spilling_ = onDisk_ > 0;
  if (spilling_) {
    logger::Default().Infof("%s 磁盘缓冲中有上次运行留下的 %d 条消息 (%s), 先于新消息发送", transport_, onDisk_,
                            store_->folder());
  }
  Recount();
  DiskTick(std::chrono::steady_clock::now());
}

OutboundBuffer::~OutboundBuffer() {
  if (!store_) return;
  std::lock_guard lk(mu_);
  if (common::Error e = store_->Sync()) DiskFailed(e);
  // Forgetting the last tick keeps its interval from holding back the final DiskTick, which still
  // has to acknowledge the position in delivered_.
  lastDiskTick_ = {};
  DiskTick(std::chrono::steady_clock::now());
}

size_t OutboundBuffer::OnDisk() const {
  std::lock_guard lk(mu_);
  return onDisk_;
}

// Needs store_ set. On failure the counts are untouched and the message is still the caller's:
// Push falls back to memory, Connected stops moving messages. One success marks the disk as usable
// again after DiskFailed.
bool OutboundBuffer::Spill(std::string_view destination, std::span<const uint8_t> payload) {
  const std::string_view segments[1] = {destination};
  if (common::Error e = store_->Append(segments, payload)) {
    DiskFailed(e);
    return false;
  }
  spilling_ = true;
  ++onDisk_;
  diskRoom_.store(true, std::memory_order_relaxed);
  return true;
}

// Reads disk records until memory holds `want` messages, so with 30 in memory and a `want` of 100
// it asks for at most 70. The records are not removed from disk here; that waits for the
// acknowledgement in DiskTick.
void OutboundBuffer::Refill(size_t want) {
  // Never more than memory would hold: the disk is where the rest waits.
  want = std::min(want, limits_.messages);
  if (!spilling_ || messages_ >= want) return;
  spool::Batch& batch = readBatch_;
  while (spilling_ && messages_ < want) {
    if (common::Error e = store_->Read(std::min(kRefillRecords, want - messages_), batch)) {
      DiskFailed(e);
      return;
    }
    if (batch.empty()) {
      // Read wrote what was appended first: the disk holds nothing newer.
      spilling_ = false;
      onDisk_ = 0;
      break;
    }
    for (const spool::Record& r : batch.records()) {
      // The mark is the value popped_ will have once this message has left: with popped_ at 10 and
      // 4 messages ahead of it, that is 15. It has to be computed before Append raises messages_.
      marks_.emplace_back(popped_ + messages_ + 1, r.next);
      Append(r.segments.empty() ? std::string_view() : r.segments.front(), r.payload);
    }
    // onDisk_ counts only records not yet read into memory, so messages_ + onDisk_ counts a
    // waiting message once. The min keeps the unsigned count from wrapping if a batch is larger
    // than expected.
    onDisk_ -= std::min(onDisk_, batch.size());
  }
  marked_.store(!marks_.empty(), std::memory_order_relaxed);
}

void OutboundBuffer::Connected(bool up) {
  if (!store_) return;
  std::lock_guard lk(mu_);
  down_ = !up;
  // Only what is newer than everything on disk may go behind it; messages read from disk are on
  // it still, and stay where they are.
  if (up || spilling_ || messages_ == 0 || (!marks_.empty() && marks_.back().first > popped_)) return;
  while (messages_ > 0) {
    // The two views point into the front block, so the message must be spilled before PopFront,
    // which may recycle that memory.
    auto [destination, payload] = Front();
    if (!Spill(destination, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))) break;
    PopFront();
  }
  if (common::Error e = store_->Flush()) DiskFailed(e);
  Recount();
}

// Call it once everything popped so far has been delivered. With marks 15, 16 and 17 and popped_
// at 16, delivered_ ends up with the position of 16, and 17 stays. The position only reaches the
// store at a later DiskTick.
void OutboundBuffer::MarkDelivered() {
  std::lock_guard lk(mu_);
  while (!marks_.empty() && marks_.front().first <= popped_) {
    delivered_ = marks_.front().second;
    marks_.pop_front();
  }
  marked_.store(!marks_.empty(), std::memory_order_relaxed);
}

void OutboundBuffer::DiskFailed(const common::Error& e) {
  diskRoom_.store(false, std::memory_order_relaxed);
  ++diskErrorsUnreported_;
  metrics::QueueDiskWriteErrors(label_).Inc();
  const auto now = std::chrono::steady_clock::now();
  // The first failure is logged at once, even if the steady clock has only just started counting.
  // Later ones within kReportEvery are added up: after four silent failures the next message
  // reports 5.
  if (lastDiskError_ != std::chrono::steady_clock::time_point{} && now - lastDiskError_ < kReportEvery) return;
  logger::Default().Errorf("%s 磁盘缓冲不可用 (%s), 消息暂存内存, 满时丢弃最早的消息 (%d 次失败): %s", transport_,
                           store_->folder(), diskErrorsUnreported_, e);
  diskErrorsUnreported_ = 0;
  lastDiskError_ = now;
}

void OutboundBuffer::DiskTick(std::chrono::steady_clock::time_point now) {
  if (!store_) return;
  // What was appended goes to the file now (a killed process loses only what is not), and is
  // synced when the policy says.
  if (common::Error e = store_->Tick()) DiskFailed(e);
  if (now - lastDiskTick_ < kDiskTickEvery) return;
  lastDiskTick_ = now;
  if (delivered_) {
    if (common::Error e = store_->Acknowledge(*delivered_)) {
      DiskFailed(e);
    } else {
      // Cleared only on success, so a failed acknowledgement is tried again at the next tick.
      delivered_.reset();
    }
  }
  if (spilling_ && messages_ == 0 && limits_.messages > 0) {
    // A disk that failed while memory emptied: its records come back once it reads again.
    Refill(1);
    Recount();
  }
  for (const std::string& r : store_->TakeReports()) logger::Default().Warnf("%s 磁盘缓冲: %s", transport_, r);
  const spool::Stats st = store_->GetStats();
  metrics::QueueDiskMessages(label_).Set(static_cast<int64_t>(st.records));
  metrics::QueueDiskBytes(label_).Set(static_cast<int64_t>(st.bytes));
  metrics::QueueDiskSegments(label_).Set(static_cast<int64_t>(st.segments));
  const int64_t nowMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // In whole seconds, so 12500 ms gives 12. The system clock can be set back, hence the floor at
  // zero.
  metrics::QueueDiskOldestAge(label_).Set(st.oldestMillis == 0 ? 0 : std::max<int64_t>(0, nowMillis - st.oldestMillis) / 1000);
  for (size_t c = 0; c < spool::kDropCauses; ++c) {
    // A foreign file's records are unknown: it counts as one.
    const uint64_t n = c == size_t(spool::DropCause::kForeign) ? st.drops[c].events : st.drops[c].records;
    // The store reports running totals while the metric takes increments: 10 now after 7 counted
    // earlier adds 3.
    if (n > diskDropsCounted_[c]) {
      metrics::QueueDiskDropped(label_, spool::DropCauseName(static_cast<spool::DropCause>(c))).Inc(n - diskDropsCounted_[c]);
      diskDropsCounted_[c] = n;
    }
  }
}

// How many of `want` messages may go now. Without a pace that is all of them, and neither the
// clock nor the gauge is touched.
size_t OutboundBuffer::Allowed(size_t want) {
  if (!pace_.paced()) return want;
  const Clock::time_point now = now_();
  pace_.Sample(now);
  const size_t n = pace_.Allow(now, want);
  drainRate_.Set(static_cast<int64_t>(pace_.Rate(now)));
  return n;
}

// Zero when nothing waits or no pace applies, so the caller need not delay its next drain on the
// pace's account.
OutboundBuffer::Clock::duration OutboundBuffer::DrainWait() {
  std::lock_guard lk(mu_);
  return messages_ + onDisk_ == 0 || !pace_.paced() ? Clock::duration::zero() : pace_.Wait(now_());
}

void OutboundBuffer::Unpace() {
  std::lock_guard lk(mu_);
  pace_.Stop();
  drainRate_.Set(0);
}

size_t OutboundBuffer::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// Memory actually held: the spare block, unused space and compressed sizes included. Bytes()
// instead counts uncompressed destinations and payloads, the figure the byte limit applies to.
size_t OutboundBuffer::MemoryBytes() const {
  std::lock_guard lk(mu_);
  size_t n = spare_.size();
  for (const Block& b : blocks_) n += b.memory.size();
  return n;
}

common::PageBlock OutboundBuffer::NewBlock(size_t need) {
  if (need <= kBlockBytes && spare_) return std::move(spare_);
  return common::PageBlock(std::max(need, kBlockBytes));
}

void OutboundBuffer::Recycle(common::PageBlock memory) {
  // Only blocks of the standard size are kept, since NewBlock hands the spare out for any need up
  // to kBlockBytes.
  if (memory.size() == kBlockBytes) spare_ = std::move(memory);
}

// Blocks that are neither emptied nor filled now: a full one is written once and read once.
void OutboundBuffer::Pack(Block& b) {
  const int bound = LZ4_compressBound(static_cast<int>(b.end));
  common::PageBlock packed(static_cast<size_t>(bound));
  const int n = LZ4_compress_default(b.memory.data(), packed.data(), static_cast<int>(b.end), bound);
  // Compression must save about a quarter: 40000 bytes stay packed only at 30000 or fewer.
  // Otherwise b.packed remains 0, which marks the block as raw.
  if (n <= 0 || static_cast<size_t>(n) > b.end / 4 * 3) return;  // not worth it: kept as it is
  packed.Shrink(static_cast<size_t>(n));
  Recycle(std::move(b.memory));
  b.memory = std::move(packed);
  b.packed = static_cast<size_t>(n);
}

void OutboundBuffer::Unpack(Block& b) {
  common::PageBlock raw = NewBlock(b.end);
  const int n = LZ4_decompress_safe(b.memory.data(), raw.data(), static_cast<int>(b.packed), static_cast<int>(raw.size()));
  // Our own bytes in our own memory: anything else is a defect of this class, not of the input.
  if (n < 0 || static_cast<size_t>(n) != b.end) {
    std::fprintf(stderr, "outbound buffer: a compressed block does not decompress (%d of %zu bytes)\n", n, b.end);
    std::abort();
  }
  b.memory = std::move(raw);
  b.packed = 0;
}

// Needs at least one message. A 5-byte destination with a 20-byte payload moves begin by 33 but
// lowers bytes_ by 25, as headers do not count towards the limit. popped_ rises whether the
// message was sent, dropped or spilled, which keeps the marks aligned.
void OutboundBuffer::PopFront() {
  Block& b = blocks_.front();
  if (b.packed) Unpack(b);
  const size_t cost = GetU32(b.memory.data() + b.begin) + size_t{GetU32(b.memory.data() + b.begin + 4)};
  b.begin += kHeader + cost;
  bytes_ -= cost;
  --messages_;
  ++popped_;
  // An emptied block goes at once, so a block in the queue always has a message for Front and
  // PopFront to read.
  if (b.begin == b.end) {
    Recycle(std::move(b.memory));
    blocks_.pop_front();
  }
}

void OutboundBuffer::Append(std::string_view destination, std::string_view payload) {
  const size_t cost = destination.size() + payload.size();
  const size_t need = kHeader + cost;
  if (blocks_.empty() || blocks_.back().memory.size() - blocks_.back().end < need) {
    // With a single block the back is also the front, about to be read, so it stays raw. From two
    // on, the full back block is packed before a new one takes its place, which means Append
    // always writes into a raw block.
    if (blocks_.size() >= 2) Pack(blocks_.back());
    blocks_.push_back(Block{NewBlock(need), 0, 0, 0});
  }
  Block& b = blocks_.back();
  char* at = b.memory.data() + b.end;
  PutU32(at, static_cast<uint32_t>(destination.size()));
  PutU32(at + 4, static_cast<uint32_t>(payload.size()));
  std::memcpy(at + kHeader, destination.data(), destination.size());
  if (!payload.empty()) std::memcpy(at + kHeader + destination.size(), payload.data(), payload.size());
  b.end += need;
  bytes_ += cost;
  ++messages_;
}

void OutboundBuffer::Push(std::string_view destination, std::span<const uint8_t> payload) {
  const size_t cost = destination.size() + payload.size();
  std::lock_guard lk(mu_);
  uint64_t dropped = 0;
  bool madeRoom = false;
  const bool fits = messages_ < limits_.messages && bytes_ + cost <= limits_.bytes;
  // Disk comes first whenever older messages are there already, the connection is down or memory
  // is full. A message larger than the whole memory limit can therefore still be kept on disk.
  if (store_ && limits_.messages > 0 && (spilling_ || down_ || !fits) && Spill(destination, payload)) {
    // Behind what waits on disk; the pace counts it as one more waiting.
    if (pace_.paced()) pace_.Arrived(false, Clock::time_point{});
  } else if (cost > limits_.bytes || limits_.messages == 0 || destination.size() > UINT32_MAX ||
             payload.size() > UINT32_MAX) {
    dropped = 1;
  } else {
    // A clock read only where a backlog begins: a stream that waits pays none per message.
    const bool first = messages_ == 0 && onDisk_ == 0;
    if (pace_.paced()) pace_.Arrived(first, first ? now_() : Clock::time_point{});
    // Drops the oldest until the new message fits. With a limit of 1000 bytes, 900 held and 300
    // arriving, dropping messages of 150 and 100 leaves 650, and 950 fits. The branch above ruled
    // out a cost over the limit, so an empty buffer always has room.
    while (messages_ > 0 && (messages_ >= limits_.messages || bytes_ + cost > limits_.bytes)) {
      PopFront();
      ++dropped;
      madeRoom = true;
    }
    Append(destination, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }
  Recount();
  full_.store(madeRoom, std::memory_order_relaxed);
  waiting_.Set(static_cast<int64_t>(messages_ + onDisk_));
  if (dropped == 0) return;
  dropped_.fetch_add(dropped, std::memory_order_relaxed);
  droppedTotal_.Inc(dropped);
  droppedUnreported_ += dropped;
  Report(std::chrono::steady_clock::now());
}

// Copies up to `max` messages into batch_ under the lock and calls `send` without it, so a slow
// send does not hold up Push. A message leaves the buffer only after `send` took it; the first
// refusal ends the round and keeps the rest. Since batch_ is read unlocked, two Drain calls must
// not overlap.
size_t OutboundBuffer::Drain(size_t max, const Send& send) {
  uint64_t first = 0;
  size_t copied = 0;
  batch_.clear();
  {
    std::lock_guard lk(mu_);
    if (store_) Refill(max);
    if (messages_ == 0) return 0;
    max = Allowed(max);
    first = popped_;
    for (size_t i = 0; i < blocks_.size() && copied < max; ++i) {
      Block& b = blocks_[i];
      if (b.packed) Unpack(b);
      size_t at = b.begin, until = b.begin;
      while (until < b.end && copied < max) {
        // Steps from header to header to find where the last wanted message ends, so each block is
        // copied in one piece.
        until += kHeader + GetU32(b.memory.data() + until) + size_t{GetU32(b.memory.data() + until + 4)};
        ++copied;
      }
      batch_.append(b.memory.data() + at, until - at);
    }
  }
  size_t taken = 0;
  for (size_t at = 0; taken < copied; ++taken) {
    const size_t d = GetU32(batch_.data() + at), p = GetU32(batch_.data() + at + 4);
    const char* dest = batch_.data() + at + kHeader;
    if (!send(std::string_view(dest, d), std::span(reinterpret_cast<const uint8_t*>(dest + d), p))) break;
    at += kHeader + d + p;
  }
  if (taken > 0) {
    std::lock_guard lk(mu_);
    pace_.Took(taken);
    // Those dropped meanwhile are gone already.
    while (messages_ > 0 && popped_ < first + taken) PopFront();
    // Acts only if memory ran empty: it fetches the next disk records, so that a backlog still on
    // disk shows in messages_ below.
    if (store_) Refill(1);
    Recount();
    full_.store(false, std::memory_order_relaxed);
    waiting_.Set(static_cast<int64_t>(messages_ + onDisk_));
    if (messages_ == 0) drainRate_.Set(0);
  }
  return taken;
}

std::pair<std::string_view, std::string_view> OutboundBuffer::Front() {
  Block& b = blocks_.front();
  if (b.packed) Unpack(b);
  const char* at = b.memory.data() + b.begin;
  const size_t d = GetU32(at), p = GetU32(at + 4);
  return {std::string_view(at + kHeader, d), std::string_view(at + kHeader + d, p)};
}

// Unlike Drain, removes the messages at once and gives the caller copies; any that could not be
// sent can be put back with Requeue.
std::deque<OutboundBuffer::Message> OutboundBuffer::Take(size_t max) {
  std::deque<Message> out;
  std::lock_guard lk(mu_);
  if (store_) Refill(max);
  if (messages_ == 0) return out;
  max = Allowed(max);
  // Counted before the loop, because PopFront lowers messages_: a `max` of 10 with 4 waiting
  // counts 4.
  pace_.Took(std::min(max, messages_));
  while (messages_ > 0 && out.size() < max) {
    auto [destination, payload] = Front();
    out.push_back(Message{std::string(destination), std::string(payload)});
    PopFront();
  }
  Recount();
  if (!out.empty()) full_.store(false, std::memory_order_relaxed);
  waiting_.Set(static_cast<int64_t>(messages_ + onDisk_));
  if (messages_ == 0) drainRate_.Set(0);
  return out;
}

// Puts messages back at the front in their given order, in a block of their own that is filled
// before the lock is taken. Neither limit is checked, so memory may exceed them for a while.
void OutboundBuffer::Requeue(std::deque<Message> messages) {
  if (messages.empty()) return;
  size_t need = 0, cost = 0;
  for (const Message& m : messages) {
    need += kHeader + m.destination.size() + m.payload.size();
    cost += m.destination.size() + m.payload.size();
  }
  Block b{common::PageBlock(need), 0, 0};
  for (const Message& m : messages) {
    char* at = b.memory.data() + b.end;
    PutU32(at, static_cast<uint32_t>(m.destination.size()));
    PutU32(at + 4, static_cast<uint32_t>(m.payload.size()));
    std::memcpy(at + kHeader, m.destination.data(), m.destination.size());
    std::memcpy(at + kHeader + m.destination.size(), m.payload.data(), m.payload.size());
    b.end += kHeader + m.destination.size() + m.payload.size();
  }
  std::lock_guard lk(mu_);
  blocks_.push_front(std::move(b));
  messages_ += messages.size();
  bytes_ += cost;
  // Undoes the count of the earlier pops, so that marks of returned disk messages lie ahead of
  // popped_ again: 3 messages returned at 20 bring it to 17.
  popped_ -= messages.size();
  pace_.GaveBack(messages.size());
  Recount();
  waiting_.Set(static_cast<int64_t>(messages_ + onDisk_));
}

// Logs at most once per kReportEvery and sums the drops in between. Tick calls it too, so drops
// are still reported after pushes have stopped.
void OutboundBuffer::Report(std::chrono::steady_clock::time_point now) {
  if (droppedUnreported_ == 0 || now - lastReport_ < kReportEvery) return;
  logger::Default().Warnf("%s 消息缓冲已满 (%d 条, %d 字节), 丢弃了最早的 %d 条消息, 共丢弃 %d 条", transport_,
                          messages_, bytes_, droppedUnreported_, dropped_.load(std::memory_order_relaxed));
  droppedUnreported_ = 0;
  lastReport_ = now;
}

void OutboundBuffer::Tick() {
  // While the broker is away nothing drains: the arrivals are noted here, so that the pace is
  // known the moment it returns.
  if (dropped_.load(std::memory_order_relaxed) == 0 && Empty() && !store_) return;
  // Reached with a store even when the buffer is empty, because acknowledgements and appended
  // records may still need to be written.
  std::lock_guard lk(mu_);
  if (pace_.paced() && messages_ + onDisk_ > 0) pace_.Sample(now_());
  const auto now = std::chrono::steady_clock::now();
  Report(now);
  DiskTick(now);
}

}  // namespace brisklet::mq
