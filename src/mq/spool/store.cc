/*
 * Keeps a queue of records in numbered segment files in one folder and hands them out again from a
 * saved read position. Append encodes into pending_, which writePending moves to the last segment;
 * Read writes that batch out first, then follows cursor_ through segments_ with a SegmentReader;
 * Acknowledge moves acked_, deletes the segments behind it and saves the position. segments_ stays
 * in ascending id order, and new data goes into a segment made since the store opened, not into
 * one found by scanFolder. A failed write sets failure_, and retryDue later runs recover. The
 * helpers expect mu_ held by their caller.
 */
#include "mq/spool/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace brisklet::mq::spool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "lock";
constexpr const char* kPositionName = "position";
constexpr const char* kPositionTmpName = "position.tmp";
// Whatever sits in the folder under our names may be a link or a pipe put there by someone else:
// follow no link, and never wait for a pipe's writer.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

std::string Errno(int e) { return std::strerror(e); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// True only when all n bytes were there: a file that ends early is a failure too, so callers never
// look at a half-filled buffer.
bool ReadAll(int fd, uint8_t* out, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace

common::Result<SyncPolicy> ParseSyncPolicy(std::string_view name) {
  if (name == "batch") return SyncPolicy::kEveryBatch;
  if (name == "interval") return SyncPolicy::kInterval;
  if (name == "never") return SyncPolicy::kNever;
  return common::Error::Errorf("spool: unknown sync policy \"%s\" (batch, interval or never)", name);
}

const char* SyncPolicyName(SyncPolicy p) {
  switch (p) {
    case SyncPolicy::kEveryBatch: return "batch";
    case SyncPolicy::kInterval: return "interval";
    case SyncPolicy::kNever: return "never";
  }
  return "?";
}

Store::Store(Options options) : options_(std::move(options)) {
  if (!options_.calls.write) options_.calls.write = [](int fd, const void* p, size_t n) { return ::write(fd, p, n); };
  if (!options_.calls.sync) options_.calls.sync = [](int fd) { return ::fdatasync(fd); };
  if (!options_.calls.read) options_.calls.read = [](int fd, void* p, size_t n, off_t at) { return ::pread(fd, p, n, at); };
}

common::Result<std::unique_ptr<Store>> Store::Open(Options options) {
  if (options.folder.empty()) return common::Error::New("spool: no folder given");
  constexpr uint64_t kMinSegment = 4096;
  if (options.segmentBytes < kMinSegment) {
    return common::Error::Errorf("spool: a segment of %d bytes is below the least, %d", options.segmentBytes,
                                 kMinSegment);
  }
  // With room for one segment only, makeRoom would delete each full segment as soon as the next
  // was begun.
  if (options.maxBytes < 2 * options.segmentBytes) {
    return common::Error::Errorf("spool: a bound of %d bytes does not hold two segments of %d bytes",
                                 options.maxBytes, options.segmentBytes);
  }
  if (options.batchBytes == 0) options.batchBytes = 1;
  std::unique_ptr<Store> s(new Store(std::move(options)));
  // Declared after s so that an error return unlocks mu_ before ~Store locks it again.
  std::lock_guard lock(s->mu_);
  if (auto e = s->openFolder()) return e;
  if (auto e = s->scanFolder()) return e;
  s->loadPosition();
  return s;
}

Store::~Store() {
  std::lock_guard lock(mu_);
  if (!pending_.empty() && !failure_) (void)writePending(true);
  if (unsynced_ && activeFd_ >= 0) (void)options_.calls.sync(activeFd_);
  if (positionUnsaved_) (void)savePosition();
  // The lock goes last, so no other process gets the folder while this one still has files open in
  // it.
  for (int fd : {activeFd_, readerFd_, dirFd_, lockFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Store::pathOf(uint64_t segment) const { return options_.folder + "/" + SegmentFileName(segment); }

// Past kMaxReports a report is only counted; TakeReports then adds one line with that number and
// starts afresh.
void Store::report(std::string text) {
  if (reports_.size() >= kMaxReports) {
    ++reportsLost_;
    return;
  }
  reports_.push_back(std::move(text));
}

void Store::countDrop(DropCause c, uint64_t records, uint64_t bytes) {
  auto& d = stats_.drops[size_t(c)];
  d.records += records;
  d.bytes += bytes;
  ++d.events;
}

// Makes and locks the folder on descriptors of its own and puts them in place of dirFd_ and
// lockFd_ only once all checks passed, so recover can call it again and a failure leaves the old
// ones as they were.
common::Error Store::openFolder() {
  const std::string& f = options_.folder;
  if (::mkdir(f.c_str(), 0750) != 0 && errno != EEXIST) {
    return common::Error::Errorf("spool: cannot make the folder %s: %s", f, Errno(errno));
  }
  int dir = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return common::Error::Errorf(errno == ENOTDIR ? "spool: %s is not a folder" : "spool: cannot open the folder %s: %s",
                                 f, Errno(errno));
  }
  int lockFd = ::openat(dir, kLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lockFd < 0) {
    int e = errno;
    ::close(dir);
    return common::Error::Errorf("spool: cannot write in the folder %s: %s", f, Errno(e));
  }
  // The lock belongs to the open file description, so a second Store on this folder is refused in
  // the same process too. It goes when the descriptor is closed, also after a crash.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    ::close(dir);
    return e == EWOULDBLOCK ? common::Error::Errorf("spool: the folder %s is in use by another process", f)
                            : common::Error::Errorf("spool: cannot lock the folder %s: %s", f, Errno(e));
  }
  // A folder we may not create files in fails here, at open, not at the first rotation.
  if (::faccessat(dir, ".", W_OK, AT_EACCESS) != 0) {
    int e = errno;
    ::close(lockFd);
    ::close(dir);
    return common::Error::Errorf("spool: cannot write in the folder %s: %s", f, Errno(e));
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  lockFd_ = lockFd;
  dirFd_ = dir;
  return {};
}

// Fills segments_ from the folder and moves the next id and sequence past what is found. Both only
// grow, through max, so after recover they do not fall back in a fresh folder.
common::Error Store::scanFolder() {
  // closedir closes the descriptor it was given; the duplicate keeps dirFd_ open.
  DIR* d = ::fdopendir(::dup(dirFd_));
  if (!d) return common::Error::Errorf("spool: cannot list the folder %s: %s", options_.folder, Errno(errno));
  std::vector<Segment> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kLockName || name == kPositionName || name == kPositionTmpName) {
      continue;
    }
    auto id = SegmentIdOf(name);
    int fd = ::openat(dirFd_, e->d_name, kReadFlags);
    struct stat st {};
    bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint8_t header[kSegmentHeaderBytes];
    std::optional<SegmentHeader> h;
    if (id && regular && ReadAll(fd, header, sizeof header, 0)) h = DecodeSegmentHeader({header, sizeof header});
    if (fd >= 0) ::close(fd);
    // Also for a file that turned out not to be ours: startSegment creates with O_EXCL and would
    // fail on its name.
    if (id) nextSegmentId_ = std::max(nextSegmentId_, *id + 1);
    if (h) {
      found.push_back(Segment{*id, h->firstSequence, uint64_t(st.st_size)});
      continue;
    }
    // Not ours, or a segment whose header is gone: its records cannot be trusted, and the file is
    // left where it is for whoever put it there.
    countDrop(DropCause::kForeign, 0, regular ? uint64_t(st.st_size) : 0);
    report(common::Format("spool: skipped %s/%s at offset 0: %s", options_.folder, name,
                          id ? "not a segment of this format" : "not a file of the spool"));
  }
  ::closedir(d);
  // readdir gives no order, while settle, dropOldest and segments_.back() need ascending ids.
  std::sort(found.begin(), found.end(), [](const Segment& a, const Segment& b) { return a.id < b.id; });
  segments_.assign(found.begin(), found.end());
  if (!segments_.empty()) {
    const Segment& last = segments_.back();
    // Sequences rise from segment to segment, so reading the last one is enough. If it holds no
    // good record, lastSeq is 0 and its header's firstSequence, say 100, decides.
    uint64_t lastSeq = lastSequenceIn(last);
    nextSequence_ = std::max({nextSequence_, last.firstSequence, lastSeq + 1});
  }
  return {};
}

uint64_t Store::lastSequenceIn(const Segment& s) {
  int fd = ::openat(dirFd_, SegmentFileName(s.id).c_str(), kReadFlags);
  if (fd < 0) return 0;
  SegmentReader r(fd, kSegmentHeaderBytes, &options_.calls.read);
  uint64_t last = 0;
  uint64_t end = FileSize(fd);
  for (;;) {
    auto step = r.Next(end, true);
    if (step.kind == SegmentReader::Step::kRecord) last = std::max(last, step.header.sequence);
    if (step.kind == SegmentReader::Step::kEnd || step.kind == SegmentReader::Step::kReadError) break;
  }
  ::close(fd);
  return last;
}

void Store::loadPosition() {
  // One byte more than a position takes: a longer file then yields 37 bytes and DecodePosition
  // refuses it.
  uint8_t bytes[kPositionBytes + 1];
  int fd = ::openat(dirFd_, kPositionName, kReadFlags);
  std::optional<PositionRecord> pos;
  if (fd >= 0) {
    ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    if (n >= 0) pos = DecodePosition({bytes, size_t(n)});
    if (!pos) {
      report(common::Format("spool: %s/%s is damaged: reading from the oldest segment", options_.folder,
                            kPositionName));
    }
  }
  if (pos) acked_ = Position{pos->segment, pos->offset, pos->sequence};
  // A missing file comes here without a report, as on a first start. With no segments either, the
  // position names an id that startSegment will pass over, and settle later moves it to the first
  // real one.
  if (!pos) {
    acked_ = segments_.empty() ? Position{nextSegmentId_, kSegmentHeaderBytes, nextSequence_}
                               : Position{segments_.front().id, kSegmentHeaderBytes, segments_.front().firstSequence};
  }
  nextSequence_ = std::max(nextSequence_, acked_.sequence);
  // The position may name a segment already removed: a new one must not take its number.
  nextSegmentId_ = std::max(nextSegmentId_, acked_.segment + 1);
  settle(acked_);
  cursor_ = acked_;
}

// Moves p to a segment that exists: with segments 4 and 7, a p in 5 goes to the start of 7 and one
// in 4 stays. Past the last segment it stays too, until a later one is made. The sequence never
// goes back.
void Store::settle(Position& p) const {
  if (p.offset < kSegmentHeaderBytes) p.offset = kSegmentHeaderBytes;
  for (const Segment& s : segments_) {
    if (s.id == p.segment) return;
    if (s.id > p.segment) {
      // Its segment is gone (removed for room, or by hand): go on with the next one.
      p = Position{s.id, kSegmentHeaderBytes, std::max(p.sequence, s.firstSequence)};
      return;
    }
  }
}

uint64_t Store::totalBytes() const {
  uint64_t n = 0;
  for (const Segment& s : segments_) n += s.bytes;
  return n;
}

// Closes the active segment, if there is one, and begins the next; on failure activeFd_ is left at
// -1 and a half-made file is removed.
common::Error Store::startSegment() {
  if (activeFd_ >= 0) {
    if (!segments_.empty()) segments_.back().bytes = FileSize(activeFd_);
    ::close(activeFd_);
    activeFd_ = -1;
  }
  uint64_t id = nextSegmentId_;
  std::string name = SegmentFileName(id);
  int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    return common::Error::Errorf("spool: cannot make %s/%s: %s", options_.folder, name, Errno(errno));
  }
  ++nextSegmentId_;
  uint8_t header[kSegmentHeaderBytes];
  // Pending records have their numbers already but will land in this file: with nextSequence_ 105
  // and 5 pending, it starts at 100.
  uint64_t first = nextSequence_ - pendingRecords_;
  EncodeSegmentHeader(SegmentHeader{first}, header);
  ssize_t n = options_.calls.write(fd, header, sizeof header);
  int e = n < 0 ? errno : ENOSPC;
  // The file exists after a power loss only once the folder is synced.
  if (n == ssize_t(sizeof header) && options_.sync != SyncPolicy::kNever &&
      (options_.calls.sync(fd) != 0 || ::fsync(dirFd_) != 0)) {
    e = errno;
    n = -1;
  }
  if (n != ssize_t(sizeof header)) {
    ::close(fd);
    ::unlinkat(dirFd_, name.c_str(), 0);
    return common::Error::Errorf("spool: cannot write %s/%s: %s", options_.folder, name, Errno(e));
  }
  activeFd_ = fd;
  activeDirty_ = false;
  segments_.push_back(Segment{id, first, kSegmentHeaderBytes});
  return {};
}

// Reports only the first failure of a run; later ones just count and put off the next retry.
void Store::fail(const common::Error& e) {
  if (!failure_) report(e.Text());
  failure_ = e;
  failedAt_ = Clock::now();
  ++stats_.writeErrors;
}

// Compares the folder held open with the one now at its path: if it was removed, renamed or
// replaced, writes through dirFd_ would land where nobody looks.
bool Store::folderGone() const {
  struct stat byFd {}, byPath {};
  if (::fstat(dirFd_, &byFd) != 0 || byFd.st_nlink == 0) return true;
  if (::stat(options_.folder.c_str(), &byPath) != 0) return true;
  return byFd.st_ino != byPath.st_ino || byFd.st_dev != byPath.st_dev;
}

common::Error Store::recover() {
  if (folderGone()) {
    // Whatever the folder held went with it; start over in a new one, keeping the counters and
    // the sequence so that what follows is still in order.
    if (activeFd_ >= 0) ::close(activeFd_);
    activeFd_ = -1;
    closeReader();
    if (auto e = openFolder()) return e;
    segments_.clear();
    if (auto e = scanFolder()) return e;
    settle(acked_);
    settle(cursor_);
    activeDirty_ = true;
  }
  return writePending(true);
}

// The gate while a failure stands: until retryEvery has passed the old error comes back without
// touching the disk, then one recover decides whether the store writes again.
common::Error Store::retryDue() {
  if (!failure_) return {};
  if (Clock::now() - failedAt_ < options_.retryEvery) return failure_;
  if (auto e = recover()) {
    fail(e);
    return e;
  }
  failure_ = {};
  report(common::Format("spool: writing to %s again", options_.folder));
  return {};
}

common::Error Store::syncActive() {
  if (activeFd_ < 0) return {};
  if (options_.calls.sync(activeFd_) != 0) {
    return common::Error::Errorf("spool: cannot sync %s: %s", pathOf(segments_.back().id), Errno(errno));
  }
  unsynced_ = false;
  lastSync_ = Clock::now();
  return {};
}

// Writes pending_ to the active segment and syncs when forced or due. On a write error pending_ is
// kept whole, so a retry writes all of it again; with nothing pending it may still sync earlier
// writes.
common::Error Store::writePending(bool forceSync) {
  if (!pending_.empty()) {
    if (activeFd_ < 0 || activeDirty_) {
      if (auto e = startSegment()) return e;
    }
    Segment& seg = segments_.back();
    size_t done = 0;
    int err = 0;
    while (done < pending_.size()) {
      ssize_t n = options_.calls.write(activeFd_, pending_.data() + done, pending_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing without an error is treated as a full disk, or the loop might
      // never end.
      if (n <= 0) {
        err = n < 0 ? errno : ENOSPC;
        break;
      }
      done += size_t(n);
    }
    // The segment is not opened with O_APPEND, so after the cut the file position must be set back
    // as well, or the next write would leave a gap of zeros. With bytes at 10000 and 300 written,
    // both go back to 10000.
    if (err) {
      // A part written is a torn record: cut it off, or leave this segment behind so the reader
      // meets the part as a torn tail and the batch goes whole into the next one.
      if (done > 0 && (::ftruncate(activeFd_, off_t(seg.bytes)) != 0 ||
                       ::lseek(activeFd_, off_t(seg.bytes), SEEK_SET) < 0)) {
        activeDirty_ = true;
      }
      return common::Error::Errorf("spool: cannot write %s: %s", pathOf(seg.id), Errno(err));
    }
    struct stat st {};
    if (::fstat(activeFd_, &st) == 0 && st.st_nlink == 0) {
      // Written into a file nobody can open again: the batch stays, for the next segment.
      activeDirty_ = true;
      return common::Error::Errorf("spool: the folder %s was removed", options_.folder);
    }
    // Grows only after the whole batch is in: Read takes it as the end of the active segment and
    // so never meets half a batch.
    seg.bytes += done;
    pending_.clear();
    pendingRecords_ = 0;
    unsynced_ = true;
  }
  if (!unsynced_) return {};
  bool due = forceSync || options_.sync == SyncPolicy::kEveryBatch ||
             (options_.sync == SyncPolicy::kInterval && Clock::now() - lastSync_ >= options_.syncEvery);
  return due ? syncActive() : common::Error{};
}

common::Error Store::Flush() {
  std::lock_guard lock(mu_);
  if (failure_) return retryDue();
  if (auto e = writePending(false)) {
    fail(e);
    return e;
  }
  return positionUnsaved_ ? savePosition() : common::Error{};
}

common::Error Store::Sync() {
  std::lock_guard lock(mu_);
  if (failure_) return retryDue();
  if (auto e = writePending(true)) {
    fail(e);
    return e;
  }
  return {};
}

common::Error Store::Append(std::span<const std::string_view> segments, std::span<const uint8_t> payload) {
  return Append(segments, payload, NowMillis());
}

// A record counts as taken once it is in pending_; from then on a write error is kept for later
// calls and not returned here. An error returned means the record was not taken and used no
// sequence number.
common::Error Store::Append(std::span<const std::string_view> segments, std::span<const uint8_t> payload,
                            int64_t unixMillis) {
  std::lock_guard lock(mu_);
  size_t body = BodyBytes(segments, payload.size());
  uint64_t recordBytes = kRecordHeaderBytes + body;
  // Records are not split, so each must fit an otherwise empty segment: at 4096 bytes the largest
  // is 4096 - 32 = 4064, of which 32 are its own header.
  if (body == 0 || kSegmentHeaderBytes + recordBytes > options_.segmentBytes) {
    return common::Error::Errorf("spool: a message of %d bytes in %d topic segments does not fit a segment of %d bytes",
                                 payload.size(), segments.size(), options_.segmentBytes);
  }
  if (auto e = retryDue()) return e;
  if (auto e = makeRoom(recordBytes)) {
    fail(e);
    return e;
  }
  AppendRecord(pending_, nextSequence_++, unixMillis, segments, payload);
  ++pendingRecords_;
  if (pending_.size() >= options_.batchBytes) {
    // The record is taken either way: a failed write keeps it for the retry.
    if (auto e = writePending(false)) fail(e);
  }
  return {};
}

// Makes sure there is an active segment with space for the record, then deletes from the oldest
// on, acknowledged or not, until the spool fits maxBytes or one segment is left.
common::Error Store::makeRoom(uint64_t recordBytes) {
  uint64_t activeBytes = activeFd_ >= 0 && !activeDirty_ ? segments_.back().bytes : kSegmentHeaderBytes;
  // At a limit of 4096, 4000 bytes in the file, none pending and a record of 100 make 4100, so a
  // new segment begins.
  if (activeBytes + pending_.size() + recordBytes > options_.segmentBytes) {
    // Close this segment: its data goes to disk before the next begins.
    if (auto e = writePending(options_.sync != SyncPolicy::kNever)) return e;
    if (auto e = startSegment()) return e;
  }
  if (activeFd_ < 0 || activeDirty_) {
    if (auto e = startSegment()) return e;
  }
  while (totalBytes() + pending_.size() + recordBytes > options_.maxBytes && segments_.size() > 1) {
    dropOldest();
  }
  return {};
}

void Store::dropOldest() {
  const Segment old = segments_.front();
  uint64_t nextFirst = segments_[1].firstSequence;
  uint64_t from = std::max(old.firstSequence, acked_.sequence);
  uint64_t lost = nextFirst > from ? nextFirst - from : 0;
  countDrop(DropCause::kBound, lost, old.bytes);
  report(common::Format("spool: at its bound of %d bytes: removed %s with %d records not delivered",
                        options_.maxBytes, pathOf(old.id), lost));
  removeSegment(0);
  settle(acked_);
  settle(cursor_);
}

void Store::removeSegment(size_t index) {
  uint64_t id = segments_[index].id;
  // An open readerFd_ would keep the removed file's space in use.
  if (readerSegment_ == id) closeReader();
  ::unlinkat(dirFd_, SegmentFileName(id).c_str(), 0);
  segments_.erase(segments_.begin() + ptrdiff_t(index));
}

void Store::closeReader() {
  reader_.reset();
  if (readerFd_ >= 0) ::close(readerFd_);
  readerFd_ = -1;
  readerSegment_ = 0;
}

// In the same segment Seek keeps the window, so bytes already read need not be read again. On
// failure errno is that of openat, which Read reports.
bool Store::openReader() {
  if (reader_ && readerSegment_ == cursor_.segment) {
    reader_->Seek(cursor_.offset);
    return true;
  }
  closeReader();
  int fd = ::openat(dirFd_, SegmentFileName(cursor_.segment).c_str(), kReadFlags);
  if (fd < 0) return false;
  readerFd_ = fd;
  readerSegment_ = cursor_.segment;
  readerEndKnown_ = false;
  reader_ = std::make_unique<SegmentReader>(fd, cursor_.offset, &options_.calls.read);
  return true;
}

// Hands out up to max records from cursor_ on and moves it past them; acked_ is left to
// Acknowledge, so Rewind can bring them back. Pending records are written first, for the reader
// sees files only. If that write fails, what is on disk is still read.
common::Error Store::Read(size_t max, Batch& out) {
  std::lock_guard lock(mu_);
  out.records_.clear();
  out.segments_.clear();
  out.bytes_.clear();
  if (failure_) {
    (void)retryDue();
  } else if (auto e = writePending(false)) {
    fail(e);
  }
  struct Taken {
    size_t offset, bytes;
    uint64_t sequence;
    int64_t unixMillis;
    Position next;
  };
  std::vector<Taken> taken;
  std::vector<std::string_view> scratch;
  common::Error readError;
  bool damaged = false;  // since the last record: a sequence gap is the damage's toll
  DropCause gapCause = DropCause::kCorrupt;
  while (taken.size() < max) {
    settle(cursor_);
    auto it = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) { return s.id == cursor_.segment; });
    if (it == segments_.end()) break;
    size_t index = size_t(it - segments_.begin());
    if (!openReader()) {
      int e = errno;
      uint64_t nextFirst = index + 1 < segments_.size() ? segments_[index + 1].firstSequence : nextSequence_;
      uint64_t lost = nextFirst > cursor_.sequence ? nextFirst - cursor_.sequence : 0;
      countDrop(DropCause::kCorrupt, lost, it->bytes);
      report(common::Format("spool: cannot read %s: %s", pathOf(it->id), Errno(e)));
      if (isActive(it->id)) break;
      // Only the list forgets it and the file stays; the next turn's settle takes cursor_ to the
      // segment after it.
      segments_.erase(it);
      continue;
    }
    bool sealed = !isActive(cursor_.segment);
    // A closed segment does not grow: its size is taken once, not per record.
    if (sealed && !readerEndKnown_) {
      readerEnd_ = FileSize(readerFd_);
      readerEndKnown_ = true;
    }
    uint64_t end = sealed ? readerEnd_ : it->bytes;
    auto step = reader_->Next(end, sealed);
    if (step.kind != SegmentReader::Step::kReadError) readFailures_ = 0;
    if (step.kind == SegmentReader::Step::kRecord) {
      cursor_.offset = step.next;
      scratch.clear();
      std::string_view payload;
      if (!ParseBody(step.body, scratch, payload)) {
        countDrop(DropCause::kCorrupt, 1, kRecordHeaderBytes + step.body.size());
        report(common::Format("spool: skipped a record in %s at offset %d: its body does not add up",
                              pathOf(cursor_.segment), step.at));
        continue;
      }
      if (step.header.sequence < cursor_.sequence) continue;  // delivered before
      // Numbers tell what the damage cost: expecting 10 and meeting 13, records 10 to 12 are gone.
      // One was counted with the span, so 13 - 10 - 1 = 2 are added.
      if (damaged && step.header.sequence > cursor_.sequence + 1) {
        stats_.drops[size_t(gapCause)].records += step.header.sequence - cursor_.sequence - 1;
      }
      damaged = false;
      cursor_.sequence = step.header.sequence + 1;
      taken.push_back(Taken{out.bytes_.size(), step.body.size(), step.header.sequence, step.header.unixMillis,
                            cursor_});
      out.bytes_.append(reinterpret_cast<const char*>(step.body.data()), step.body.size());
    } else if (step.kind == SegmentReader::Step::kDamaged) {
      countDrop(step.cause, 1, step.next - step.at);
      damaged = true;
      gapCause = step.cause;
      report(common::Format("spool: skipped %d bytes in %s at offset %d: %s", step.next - step.at,
                            pathOf(cursor_.segment), step.at, step.why));
      cursor_.offset = step.next;
    } else if (step.kind == SegmentReader::Step::kReadError) {
      readError = common::Error::Errorf("spool: cannot read %s at offset %d: %s", pathOf(cursor_.segment), step.at,
                                        Errno(step.error));
      // Counts failures at one and the same place; a failed read short of the limit ends the call,
      // so the attempts are spread over several Reads.
      bool again = readFailures_ > 0 && readFailedAt_.segment == cursor_.segment &&
                   readFailedAt_.offset == cursor_.offset;
      readFailures_ = again ? readFailures_ + 1 : 1;
      readFailedAt_ = cursor_;
      if (readFailures_ == 1) report(readError.Text());
      // Giving up needs a sealed segment with another after it; in the last one the reader waits,
      // as there is nowhere to go on.
      if (readFailures_ < kReadAttempts || !sealed || index + 1 >= segments_.size()) break;
      // A place that cannot be read would hold the reader there for good: give up the rest of
      // the segment.
      const Segment& following = segments_[index + 1];
      uint64_t lost = following.firstSequence > cursor_.sequence ? following.firstSequence - cursor_.sequence : 0;
      countDrop(DropCause::kCorrupt, lost, end > cursor_.offset ? end - cursor_.offset : 0);
      report(common::Format("spool: gave up the rest of %s from offset %d after %d failed reads",
                            pathOf(cursor_.segment), cursor_.offset, readFailures_));
      readFailures_ = 0;
      cursor_ = Position{following.id, kSegmentHeaderBytes, cursor_.sequence};
    } else {
      if (!sealed || index + 1 >= segments_.size()) break;
      cursor_ = Position{segments_[index + 1].id, kSegmentHeaderBytes, cursor_.sequence};
    }
  }
  out.records_.reserve(taken.size());
  for (const Taken& t : taken) {
    size_t first = out.segments_.size();
    std::string_view payload;
    ParseBody({reinterpret_cast<const uint8_t*>(out.bytes_.data()) + t.offset, t.bytes}, out.segments_, payload);
    Record r;
    r.sequence = t.sequence;
    r.unixMillis = t.unixMillis;
    r.payload = payload;
    r.next = t.next;
    r.segments = std::span<const std::string_view>(out.segments_).subspan(first, out.segments_.size() - first);
    out.records_.push_back(r);
  }
  // The spans were taken while segments_ grew: point them at its final storage.
  size_t at = 0;
  for (Record& r : out.records_) {
    size_t n = r.segments.size();
    r.segments = std::span<const std::string_view>(out.segments_).subspan(at, n);
    at += n;
  }
  // With records in hand the read error is held back: the next call starts at the same place and
  // meets it again if it lasts.
  return taken.empty() ? readError : common::Error{};
}

// Writes a temporary file, syncs it and renames it over the old one, so a crash leaves either the
// old position or the new, not a mix.
common::Error Store::persistPosition(const Position& p) {
  uint8_t bytes[kPositionBytes];
  EncodePosition(PositionRecord{p.segment, p.offset, p.sequence}, bytes);
  int fd = ::openat(dirFd_, kPositionTmpName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    return common::Error::Errorf("spool: cannot write %s/%s: %s", options_.folder, kPositionTmpName, Errno(errno));
  }
  bool ok = options_.calls.write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes) && options_.calls.sync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return common::Error::Errorf("spool: cannot write %s/%s: %s", options_.folder, kPositionTmpName, Errno(e));
  if (::renameat(dirFd_, kPositionTmpName, dirFd_, kPositionName) != 0 || ::fsync(dirFd_) != 0) {
    return common::Error::Errorf("spool: cannot replace %s/%s: %s", options_.folder, kPositionName, Errno(errno));
  }
  return {};
}

// Takes everything before next.sequence as delivered. A next not ahead of acked_ moves nothing and
// only retries an unsaved position; one past cursor_ is refused, as reading has not got there.
common::Error Store::Acknowledge(const Position& next) {
  std::lock_guard lock(mu_);
  if (next.sequence <= acked_.sequence) return positionUnsaved_ ? savePosition() : common::Error{};
  if (next.sequence > cursor_.sequence) {
    return common::Error::Errorf("spool: acknowledged up to record %d, but only %d were read", next.sequence - 1,
                                 cursor_.sequence - 1);
  }
  acked_ = next;
  // Removed before the position is written: on a full disk that is what makes room for it. A
  // crash in between costs only a repeat of the records acknowledged in the current segment.
  while (!segments_.empty()) {
    const Segment& s = segments_.front();
    if (isActive(s.id)) break;
    // With next in segment 5, segments up to 4 go, and 5 itself only when next.offset has reached
    // its end.
    bool done = s.id < next.segment || (s.id == next.segment && next.offset >= s.bytes);
    if (!done) break;
    removeSegment(0);
  }
  return savePosition();
}

common::Error Store::savePosition() {
  // Until it is written, a restart would yield again what was acknowledged: every later
  // Acknowledge, Flush and Tick tries again.
  auto e = persistPosition(acked_);
  positionUnsaved_ = bool(e);
  return e;
}

void Store::Rewind() {
  std::lock_guard lock(mu_);
  cursor_ = acked_;
  settle(cursor_);
}

// The append time of the record at acked_. A position at the very end of a segment has no header
// there, so the second try looks at the start of the next; 0 means unknown.
int64_t Store::oldestMillis() const {
  Position p = acked_;
  settle(p);
  for (int tries = 0; tries < 2; ++tries) {
    auto it = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) { return s.id == p.segment; });
    if (it == segments_.end()) return 0;
    int fd = ::openat(dirFd_, SegmentFileName(p.segment).c_str(), kReadFlags);
    if (fd < 0) return 0;
    uint8_t header[kRecordHeaderBytes];
    bool ok = ReadAll(fd, header, sizeof header, off_t(p.offset));
    ::close(fd);
    if (ok) {
      auto h = DecodeRecordHeader({header, sizeof header});
      return h ? h->unixMillis : 0;
    }
    if (++it == segments_.end()) return 0;
    p = Position{it->id, kSegmentHeaderBytes, p.sequence};
  }
  return 0;
}

Stats Store::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.bytes = totalBytes();
  s.segments = segments_.size();
  uint64_t from = acked_.sequence;
  if (!segments_.empty()) from = std::max(from, segments_.front().firstSequence);
  // Counted by sequence, so pending records are in it: nextSequence_ 120 with acked_ at 100 gives
  // 20. If the front segment begins later than acked_, its first number is used instead.
  s.records = nextSequence_ > from ? nextSequence_ - from : 0;
  s.failing = bool(failure_);
  s.oldestMillis = s.records > 0 ? oldestMillis() : 0;
  // No time came from disk: pending_ begins with its oldest record's header, and the append time
  // is at byte 16 of it.
  if (s.oldestMillis == 0 && pendingRecords_ > 0 && pending_.size() >= kRecordHeaderBytes) {
    s.oldestMillis = int64_t(GetU64(reinterpret_cast<const uint8_t*>(pending_.data()) + 16));
  }
  return s;
}

std::vector<std::string> Store::TakeReports() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(reports_);
  if (reportsLost_ > 0) {
    out.push_back(common::Format("spool: %d more reports were not kept", reportsLost_));
    reportsLost_ = 0;
  }
  return out;
}

}  // namespace brisklet::mq::spool
