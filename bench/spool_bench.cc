// Append and read rates of the spool's disk store (mq/spool/store.h) with its default sync
// policy, on a folder of the bench's own: point-message-sized records (four topic segments and
// a JSON payload), appended, then read and acknowledged batch by batch. Prints MB/s and
// records/s of each phase; figures only.
//
//   spool_bench [records] [payload bytes] [folder]   default: 500000, 200, a new folder in /tmp
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mq/spool/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace brisklet::mq::spool;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// MB here means 10^6 bytes. The caller passes the elapsed seconds, so whatever ran before that
// call is inside the rate.
void Print(const char* phase, uint64_t records, uint64_t bytes, double seconds) {
  std::printf("%-8s %10llu records %8.1f MB/s %12.0f records/s (%.2f s)\n", phase, (unsigned long long)records,
              double(bytes) / seconds / 1e6, double(records) / seconds, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t records = argc > 1 ? std::stoull(argv[1]) : 500000;
  size_t payloadBytes = argc > 2 ? std::stoul(argv[2]) : 200;
  std::string folder;
  if (argc > 3) {
    folder = argv[3];
  } else {
    // mkdtemp fills in the X's in place, so the template has to be a writable array. The store
    // gets a subfolder, which leaves the made folder as the one thing to delete at the end.
    char tmpl[] = "/tmp/brisklet-spool-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    folder = std::string(tmpl) + "/spool";
  }
  Options o;
  o.folder = folder;
  o.maxBytes = 8ull << 30;
  auto opened = Store::Open(o);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto& store = *opened.value();
  std::printf("spool in %s, sync %s every %lld ms, segments of %llu bytes, batches of %zu bytes\n", folder.c_str(),
              SyncPolicyName(o.sync), (long long)o.syncEvery.count(), (unsigned long long)o.segmentBytes,
              o.batchBytes);

  // One buffer serves all the records: each append rewrites only its head, and the size stays at
  // payloadBytes.
  std::string payload(payloadBytes, 'v');
  std::vector<std::string> devices;
  for (int i = 0; i < 100; ++i) devices.push_back("device-" + std::to_string(i));
  uint64_t bytes = 0;
  auto start = Clock::now();
  for (uint64_t i = 0; i < records; ++i) {
    // The segments are views into devices, which must not change while appending. Record 250 goes
    // to device-50.
    std::vector<std::string_view> segs{"data", "project-1", "table-1", devices[i % devices.size()]};
    // The size bound cuts the text short when the payload is small, and a size of 0 writes
    // nothing.
    std::snprintf(payload.data(), payload.size(), "{\"n\":%llu", (unsigned long long)i);
    if (auto e = store.Append(segs, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()})) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 1;
    }
    // 4, 9 and 7 are the lengths of the three fixed segments; change them together. Record 42 with
    // a 200-byte payload counts 200 + 20 + 9 = 229 bytes, the same measure the read loop takes.
    bytes += payload.size() + 4 + 9 + 7 + segs[3].size();
  }
  // Syncing before the clock is read charges the final flush to the append rate.
  if (auto e = store.Sync()) std::fprintf(stderr, "%s\n", e.Text().c_str());
  Print("append", records, bytes, Seconds(start));
  auto st = store.GetStats();
  std::printf("on disk: %llu bytes in %llu segments\n", (unsigned long long)st.bytes, (unsigned long long)st.segments);

  Batch batch;
  uint64_t read = 0, readBytes = 0;
  start = Clock::now();
  for (;;) {
    if (auto e = store.Read(1000, batch)) std::fprintf(stderr, "%s\n", e.Text().c_str());
    // An empty batch is what ends the loop; a read error by itself is only printed.
    if (batch.empty()) break;
    for (const Record& r : batch.records()) {
      readBytes += r.payload.size();
      for (auto s : r.segments) readBytes += s.size();
    }
    read += batch.size();
    // One acknowledgement covers the batch, through its last record, and its cost counts in the
    // read phase.
    if (auto e = store.Acknowledge(batch.back().next)) std::fprintf(stderr, "%s\n", e.Text().c_str());
  }
  Print("read+ack", read, readBytes, Seconds(start));
  if (read != records) std::printf("read %llu of %llu records\n", (unsigned long long)read, (unsigned long long)records);
  // Only the folder made here is removed, through its parent; one named on the command line stays.
  if (argc <= 3) std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
  return 0;
}
