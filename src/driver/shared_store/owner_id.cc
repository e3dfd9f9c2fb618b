/*
 * Makes a random id and keeps it in a global of the VM, so comparing two VMs comes down to
 * comparing two strings. GetOrSetOwner calls NewOwnerId only when that global is missing, nullish
 * or does not convert to text. IsSameOwner goes through it for both VMs, so a comparison can
 * itself write the global.
 */
#include "driver/shared_store/owner_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

#include "common/format.h"

namespace brisklet::driver::shared_store {

using script::engine::Value;

namespace {

void RandomBytes(uint8_t* out, size_t n) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the next call continues where the last one
  // stopped.
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Ids that could repeat would let one VM read another's values as its own.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace

std::string NewOwnerId() {
  std::array<uint8_t, 16> b;
  RandomBytes(b.data(), b.size());
  // A byte 0xAB becomes 0x0B | 0x40 = 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    common::AppendHexByte(out, b[i]);
  }
  return out;
}

std::string GetOrSetOwner(script::engine::Vm& vm) {
  auto current = vm.GetGlobal(kOwnerIdGlobal);
  if (current.ok() && !current->IsNullish()) {
    auto text = vm.ToString(*current);
    if (text.ok()) return std::move(*text);
  }
  std::string id = NewOwnerId();
  (void)vm.SetGlobal(kOwnerIdGlobal, vm.NewString(id));
  return id;
}

bool IsSameOwner(script::engine::Vm& a, script::engine::Vm& b) { return GetOrSetOwner(a) == GetOrSetOwner(b); }

}  // namespace brisklet::driver::shared_store
