// Working set: memory this process keeps resident without using it.
//
// Starting touches much code and read-only data that is not touched again (the libraries' own
// set-up, the script engine's first compilations, reading the configuration), and the kernel maps
// the file pages around each one touched, 64 KiB at a time. Of the file pages resident once the
// data path runs, about two thirds are not touched again. Trim drops this process's mappings of
// clean file pages: those of mappings that are private, not writable and hold no page of their own
// (no page was ever written there). The pages stay in the page cache, shared and reclaimable, and
// one touched again is mapped again from there (a minor fault, without reading the file). Trim also
// hands the allocator's free memory back to the system where the allocator can (tcmalloc's page
// heap).
//
// What it saves is resident memory of this process; the page cache, which the whole system shares,
// keeps those pages as long as nothing needs the room.
#pragma once

#include <chrono>
#include <cstddef>

namespace brisklet::common::workingset {

struct Trimmed {
  size_t mappings = 0;   // mappings whose pages were dropped
  size_t fileBytes = 0;  // resident bytes they held
};

// Trims now, on the calling thread (a few milliseconds: it reads /proc/self/smaps).
Trimmed Trim();

// Trims once, `delay` from now, on a thread of its own; requests made before that trim ran are
// one trim, at the latest requested time. Any thread; never waits.
void TrimSoon(std::chrono::milliseconds delay);

}  // namespace brisklet::common::workingset
