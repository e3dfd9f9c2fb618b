// Store: a folder of append-only segment files where messages wait on disk, in order, for a
// broker that is away longer than memory can cover, and across restarts (format: format.h).
//
// Writing: Append encodes the record into a batch in memory; the batch goes to the file with one
// write when it is full, on Flush, Sync, Tick and Read. When the written data reaches the disk is
// the sync policy's choice:
//   kEveryBatch  fdatasync after every batch written;
//   kInterval    (the default) fdatasync at most every `syncEvery`, when Tick, Flush or a batch
//                finds it due;
//   kNever       left to the kernel.
// What survives: a crash of the process (SIGKILL) loses only the batch not yet written; a crash
// of the machine (power loss) loses at most what was appended after the last sync (the last
// `syncEvery` under kInterval, nothing acknowledged by Sync()). A record cut short by a crash is
// skipped when read, counted as torn. After a restart the writer starts a new segment, so it
// never appends behind a torn tail.
//
// Reading: Read yields the records in order across segments from the read position; Acknowledge
// persists a record's `next` position (write tmp, fsync, rename, fsync the folder), after which
// it is never yielded again, not after a restart either: a restart yields again at most what was
// read and not acknowledged. Segments wholly acknowledged are removed. Rewind goes back to the
// last acknowledged position (records in flight on a connection that broke).
//
// Bounds and damage: the segments stay within `maxBytes`; a record that would pass it removes the
// oldest segment (read or not), counted as drops of cause kBound. Damaged bytes (a torn tail,
// flipped bytes, a truncated file, a file named like a segment that is not one) are skipped with
// the records they held counted by cause and one report naming the file and offset (TakeReports);
// the reader goes on with the next good record, never from the beginning. A write that fails
// (disk full, the folder removed or made read-only) returns an error and keeps the batch; the
// store tries again, at most once per `retryEvery`, and carries on where it can (a removed folder
// is made again). While it fails, Append refuses new records with that error, so the caller
// keeps them in memory.
//
// Threads: every method may be called from any thread; one mutex guards the store (it is off the
// data path: messages come here only while the broker cannot take them). One Store per folder
// (a lock file keeps a second process out).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mq/spool/segment_reader.h"

namespace brisklet::mq::spool {

enum class SyncPolicy { kEveryBatch, kInterval, kNever };
// "batch", "interval", "never", the names a setting would take.
common::Result<SyncPolicy> ParseSyncPolicy(std::string_view name);
const char* SyncPolicyName(SyncPolicy p);

// The system calls the segments' data goes through: the tests' way to make a disk fail. Empty
// ones are the real calls.
struct SystemCalls {
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd)> sync;  // fdatasync
  ReadCall read;                    // pread, of the segments' records
};

struct Options {
  std::string folder;
  uint64_t maxBytes = 1ull << 30;       // every segment file, headers included
  uint64_t segmentBytes = 16ull << 20;  // a segment is closed before it would pass this
  size_t batchBytes = 256u << 10;       // appended bytes written at once
  SyncPolicy sync = SyncPolicy::kInterval;
  std::chrono::milliseconds syncEvery{1000};
  std::chrono::milliseconds retryEvery{1000};  // after a failed write
  SystemCalls calls;
};

// Where reading resumes: before the record at `offset` of segment `segment`, whose sequence is
// `sequence`.
struct Position {
  uint64_t segment = 0;
  uint64_t offset = 0;
  uint64_t sequence = 0;
};

struct Record {
  uint64_t sequence = 0;
  int64_t unixMillis = 0;  // when it was appended
  std::span<const std::string_view> segments;  // the topic's segments
  std::string_view payload;
  Position next;  // acknowledging it acknowledges this record and those before
};

// The records of one Read; they point into its storage, valid until the next Read into it.
class Batch {
 public:
  std::span<const Record> records() const { return records_; }
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  const Record& back() const { return records_.back(); }

 private:
  friend class Store;
  std::vector<Record> records_;
  std::vector<std::string_view> segments_;
  std::string bytes_;
};

struct Drops {
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t events = 0;  // segments removed, damaged spans skipped, foreign files
};

struct Stats {
  uint64_t bytes = 0;     // of the segment files
  uint64_t records = 0;   // not yet acknowledged
  uint64_t segments = 0;
  std::array<Drops, kDropCauses> drops{};  // by DropCause
  int64_t oldestMillis = 0;  // when the oldest record not acknowledged was appended; 0: none
  uint64_t writeErrors = 0;
  bool failing = false;  // the last write failed
  Drops Dropped(DropCause c) const { return drops[size_t(c)]; }
};

class Store {
 public:
  static constexpr size_t kMaxReports = 64;
  // Reads of one place that fail in a row before the rest of its segment is given up for lost.
  static constexpr int kReadAttempts = 3;

  // Opens (and makes, when missing) the folder; an unusable folder is an error saying why.
  static common::Result<std::unique_ptr<Store>> Open(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes one record (`unixMillis`: when it was made; the other form takes the clock's). An error
  // leaves it to the caller: too large for a segment, or the disk failing.
  common::Error Append(std::span<const std::string_view> segments, std::span<const uint8_t> payload);
  common::Error Append(std::span<const std::string_view> segments, std::span<const uint8_t> payload,
                       int64_t unixMillis);
  // Writes the batch; syncs when the policy says so.
  common::Error Flush();
  // Writes the batch and syncs, whatever the policy.
  common::Error Sync();
  // Flush, for callers to call now and then so that kInterval syncs without new appends.
  common::Error Tick() { return Flush(); }

  // Up to `max` records from the read position on, in order (what is appended is written first).
  // An error only when nothing could be read and the disk failed; a place that fails
  // kReadAttempts times in a row costs the rest of its segment (counted corrupt), never the
  // reader's progress.
  common::Error Read(size_t max, Batch& out);
  // Everything up to `next` (a record's) is delivered. An error: the position could not be
  // written; it is written by a later Acknowledge, Flush or Tick.
  common::Error Acknowledge(const Position& next);
  void Rewind();

  Stats GetStats() const;
  // What was dropped or failed since the last call, one text each (file and offset named);
  // beyond kMaxReports the rest are only counted.
  std::vector<std::string> TakeReports();
  const std::string& folder() const { return options_.folder; }

 private:
  struct Segment {
    uint64_t id = 0;
    uint64_t firstSequence = 0;
    uint64_t bytes = 0;  // of the file (the active one: as written)
  };
  explicit Store(Options options);

  // All with mu_ held.
  common::Error openFolder();
  common::Error scanFolder();
  void loadPosition();
  // Moves a position whose segment is gone to the start of the next one there is.
  void settle(Position& p) const;
  uint64_t lastSequenceIn(const Segment& s);
  common::Error startSegment();
  common::Error writePending(bool forceSync);
  common::Error syncActive();
  // After a failed write: whether the retry is due, and its outcome.
  common::Error retryDue();
  common::Error recover();
  bool folderGone() const;
  void fail(const common::Error& e);
  common::Error makeRoom(uint64_t recordBytes);
  void dropOldest();
  void removeSegment(size_t index);
  void closeReader();
  bool openReader();
  common::Error persistPosition(const Position& p);
  common::Error savePosition();
  int64_t oldestMillis() const;
  void report(std::string text);
  void countDrop(DropCause c, uint64_t records, uint64_t bytes);
  std::string pathOf(uint64_t segment) const;
  uint64_t totalBytes() const;
  bool isActive(uint64_t segment) const {
    return activeFd_ >= 0 && !segments_.empty() && segments_.back().id == segment;
  }

  Options options_;
  mutable std::mutex mu_;
  // Everything below: GUARDED_BY(mu_).
  int lockFd_ = -1;
  int dirFd_ = -1;
  std::deque<Segment> segments_;  // oldest first; the last is the active one while activeFd_ is open
  int activeFd_ = -1;
  bool activeDirty_ = false;  // a failed write may have left a partial record: start a new segment
  std::string pending_;       // records appended, not yet written
  uint64_t pendingRecords_ = 0;
  uint64_t nextSequence_ = 1;  // the next record's
  uint64_t nextSegmentId_ = 1;
  std::chrono::steady_clock::time_point lastSync_{};
  bool unsynced_ = false;
  common::Error failure_;  // the last write's, until a write succeeds
  std::chrono::steady_clock::time_point failedAt_{};

  Position acked_;
  bool positionUnsaved_ = false;  // acked_ is newer than the position file
  Position cursor_;
  int readerFd_ = -1;
  uint64_t readerSegment_ = 0;
  uint64_t readerEnd_ = 0;  // of the segment read, once it is closed
  bool readerEndKnown_ = false;
  std::unique_ptr<SegmentReader> reader_;
  Position readFailedAt_;  // where the last failed read was, and how many in a row failed there
  int readFailures_ = 0;

  Stats stats_;
  std::vector<std::string> reports_;
  uint64_t reportsLost_ = 0;
};

}  // namespace brisklet::mq::spool
