// OutboundBuffer: messages waiting, in order, for a queue that cannot take them now (not
// connected, reconnecting, or too slow), so that a broker outage costs readings only once the
// outage outlasts the buffer.
//
// It is bounded in messages and bytes. When a new message does not fit, the oldest ones are
// dropped to make room: what is newest is what the platform needs most. Drops are counted and told
// in one warning per interval, not one line per message.
//
// The messages lie back to back in blocks of 64 KiB (a larger message gets a block of its own),
// each behind a header of 8 bytes. Every block between the one being emptied and the one being
// filled is kept compressed (LZ4: point messages of one instance take a sixth of their size), so a
// full buffer takes a fraction of the bytes it counts; compressing costs a few tenths of a
// microsecond per message, and only while messages wait. Filling and emptying the buffer takes a
// block per few hundred messages, not two strings per message, and the blocks come from the
// system and go back to it once empty (common/page_block.h).
//
// It is emptied one of two ways: Drain hands messages over in place (MQTT); Take and Requeue move
// them out and back (RabbitMQ, which keeps what it sent until the broker confirms it). A buffer is
// emptied one way at a time.
//
// With a folder (Limits::disk) it has a second stage on disk (mq/spool/store.h): what memory cannot
// take goes there instead of pushing older messages out, and once anything is on disk every newer
// message goes behind it, so that the order holds; as memory empties it is filled again from the
// disk, ahead of newer messages. What a previous run left on disk goes first. A message that came
// from disk is acknowledged there once the transport says it was delivered (Delivered), so that a
// restart sends again at most what was delivered since the last Tick. While the disk fails (full,
// the folder gone or read-only) messages stay in memory, dropping the oldest as without a disk,
// and the disk is tried again on the next message that needs it. Memory is the first stage only:
// what waits there when the process is killed is lost, as without a disk.
//
// After an outage the backlog leaves at a pace (mq/drain_pace.h): Drain and Take hand over no more
// than it allows, and DrainWait tells the transport when to come back for more.
//
// Threads: any thread may push, drain and take; one mutex guards the contents, and Drain hands
// messages over outside it. Transports touch it only while it holds something or their connection
// is down, never on their normal path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/metrics.h"
#include "common/page_block.h"
#include "mq/buffer_settings.h"
#include "mq/drain_pace.h"
#include "mq/spool/store.h"

namespace brisklet::mq {

class OutboundBuffer {
 public:
  struct Limits {
    size_t messages = 200000;
    size_t bytes = 32u << 20;  // of destinations and payloads
    uint64_t drainRate = 0;     // the pace's floor, messages per second; 0: unpaced
    // The disk stage; `folder` empty: none. Its other fields: spool::Options'.
    spool::Options disk{};
  };
  // The limits the settings give (a sync form that does not read keeps the default: the start
  // refuses it before any transport is made).
  static Limits LimitsOf(const BufferConfig& c);
  using Clock = DrainPace::Clock;
  using Now = Clock::time_point (*)();
  struct Message {
    std::string destination;  // the transport's own form: an MQTT topic, a routing key, ...
    std::string payload;
  };
  // Takes one message; false leaves it (and those behind it) in the buffer.
  using Send = std::function<bool(std::string_view destination, std::span<const uint8_t> payload)>;

  // `transport`: its name in the log lines; `label`: the transport label of its metrics (empty:
  // `transport` in lower case); `now`: the clock of the pace (tests bring their own).
  OutboundBuffer(Limits limits, std::string transport, std::string_view label = {}, Now now = &Clock::now);

  // Appends a message (`destination`: the transport's own form, an MQTT topic, a routing key...),
  // dropping the oldest ones while it does not fit. A message larger than the whole buffer is
  // dropped itself.
  void Push(std::string_view destination, std::span<const uint8_t> payload);
  // Hands up to `max` messages from the front to `send`, in order, until it returns false; those
  // it took leave the buffer (unless the buffer dropped them meanwhile to make room). `send` runs
  // without the buffer's lock: it may publish (and so push) itself. One caller at a time. Returns
  // how many `send` took. Hands over no more than the pace allows: fewer than `max`, or none,
  // while messages still wait means come back after DrainWait().
  size_t Drain(size_t max, const Send& send);
  // Takes up to `max` messages from the front, as many as the pace allows.
  std::deque<Message> Take(size_t max);
  // Puts messages taken but not sent back at the front, in their order (a connection that broke
  // while they were on their way), and gives their share of the pace back. Never drops for room:
  // they were counted in when first pushed.
  void Requeue(std::deque<Message> messages);
  // How long until the pace lets the next message go (zero: now, or unpaced).
  Clock::duration DrainWait();
  // Lifts the pace: on a clean stop what waits goes as fast as the broker takes it, since what is
  // left when the time is up is lost.
  void Unpace();

  // Writes the warning of drops not yet told, once kReportEvery has passed since the last one;
  // transports call it now and then so that the last drops of a burst are told too.
  void Tick();
  // The transport's connection went (false) or came back (true). With a disk stage, while it is
  // away every message goes to disk, and what waits in memory (not read from disk) moves there
  // too, in order: a process killed during an outage then loses only what the sync policy
  // allows, not the memory buffer.
  void Connected(bool up);
  // Everything handed over so far (by Drain or Take, and not requeued) has been delivered, as
  // far as the transport can tell: what of it came from disk is acknowledged there at the next
  // Tick. Cheap while nothing from disk waits: transports call it on their normal path.
  void Delivered() {
    if (marked_.load(std::memory_order_relaxed)) MarkDelivered();
  }

  // Both stages.
  bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }
  size_t Size() const { return count_.load(std::memory_order_relaxed); }
  // The messages on disk not yet read back into memory (approximately, under damage: settled
  // when the disk is read to its end).
  size_t OnDisk() const;
  size_t Bytes() const;
  // The memory its blocks take, compressed ones at their compressed size.
  size_t MemoryBytes() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Whether a message pushed now would be kept without pushing an older one out: false once a
  // push had to drop for room, until messages leave from the front again. Any thread; never waits.
  // With a disk stage that takes writes, there is room on disk.
  bool HasRoom() const {
    if (diskRoom_.load(std::memory_order_relaxed)) return true;
    return limits_.messages > 0 && !full_.load(std::memory_order_relaxed) &&
           count_.load(std::memory_order_relaxed) < limits_.messages;
  }

  ~OutboundBuffer();

  static constexpr std::chrono::seconds kReportEvery{10};
  // Records read back from disk at once, when memory holds fewer than a Drain or Take wants.
  static constexpr size_t kRefillRecords = 1024;
  // How often Tick acknowledges on disk and updates the disk's metrics (what was appended is
  // written at every Tick).
  static constexpr std::chrono::milliseconds kDiskTickEvery{250};
  static constexpr size_t kBlockBytes = 64 * 1024;

 private:
  struct Block {
    common::PageBlock memory;
    size_t begin = 0;   // the first message's header
    size_t end = 0;     // where the next one goes (compressed: the size of what it holds)
    size_t packed = 0;  // compressed: the compressed size; 0 when the block is as written
  };
  // All with mu_ held.
  void PopFront();
  void Pack(Block& b);
  void Unpack(Block& b);
  common::PageBlock NewBlock(size_t need);
  // The message at the front: its destination and payload, in its block (made readable).
  std::pair<std::string_view, std::string_view> Front();
  void Report(std::chrono::steady_clock::time_point now);
  // How many of `want` may leave now; mu_ held.
  size_t Allowed(size_t want);
  // Writes a message behind the others in memory, whatever the limits; mu_ held.
  void Append(std::string_view destination, std::string_view payload);
  // The disk stage, all with mu_ held. Spill: false when the disk cannot take it now.
  bool Spill(std::string_view destination, std::span<const uint8_t> payload);
  // Reads from disk into memory while memory holds fewer than `want`.
  void Refill(size_t want);
  void DiskFailed(const common::Error& e);
  void DiskTick(std::chrono::steady_clock::time_point now);
  void MarkDelivered();
  void Recount() { count_.store(messages_ + onDisk_, std::memory_order_release); }

  const Limits limits_;
  const Now now_;
  const std::string transport_;
  mutable std::mutex mu_;
  std::deque<Block> blocks_;
  common::PageBlock spare_;  // the memory of the last emptied block, for the next one needed
  void Recycle(common::PageBlock memory);
  size_t messages_ = 0;
  size_t bytes_ = 0;       // of destinations and payloads, as the limit counts them
  uint64_t popped_ = 0;    // messages that ever left the front: numbers them for Drain
  std::string batch_;      // Drain's copy of the messages it hands over
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> full_{false};  // the last push dropped older messages for room
  uint64_t droppedUnreported_ = 0;
  metrics::Gauge& waiting_;
  metrics::Counter& droppedTotal_;
  metrics::Gauge& drainRate_;
  DrainPace pace_;
  std::chrono::steady_clock::time_point lastReport_{};

  // The disk stage; null without one.
  std::unique_ptr<spool::Store> store_;
  bool spilling_ = false;  // records wait on disk: newer messages go behind them
  bool down_ = false;      // the connection is away: messages go to disk
  size_t onDisk_ = 0;
  // The messages in memory that came from disk: the value of popped_ once each has left, and the
  // position that acknowledges it.
  std::deque<std::pair<uint64_t, spool::Position>> marks_;
  spool::Batch readBatch_;
  std::atomic<bool> marked_{false};  // marks_ is not empty
  std::atomic<bool> diskRoom_{false};  // the disk stage is there and its last write worked
  std::optional<spool::Position> delivered_;  // to acknowledge at the next DiskTick
  std::chrono::steady_clock::time_point lastDiskTick_{};
  std::chrono::steady_clock::time_point lastDiskError_{};
  uint64_t diskErrorsUnreported_ = 0;
  std::array<uint64_t, spool::kDropCauses> diskDropsCounted_{};
  std::string label_;
};

}  // namespace brisklet::mq
