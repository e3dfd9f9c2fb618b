/*
 * Builds the script object whose one function fills a typed array in place with random bytes. A
 * call checks the argument's type and size, fills a buffer on the host side completely and only
 * then copies it over the array, so a failed check or read leaves the script's array as it was.
 */
#include "script/web_crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace brisklet::script {

using engine::HostCall;
using engine::HostResult;

namespace {

// Fills `out` from the kernel's random source; false with errno set when it fails.
bool FillRandom(std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for, so each round requests only the rest,
    // behind what is already filled; an interrupted call is simply repeated.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

HostResult GetRandomValues(HostCall& call) {
  engine::Vm& vm = call.vm();
  engine::Value array = call.Arg(0);
  std::optional<size_t> length = vm.IntegerArrayByteLength(array);
  // An empty integer array has length 0, which is not a missing length, so it passes.
  if (!length) {
    return HostResult::ThrowType(
        "Failed to execute 'getRandomValues' on 'Crypto': parameter 1 is not a typed array of integers");
  }
  // The limit counts bytes, not elements: 65536 passes, while 16385 four-byte integers make 65540
  // and throw.
  if (*length > kMaxRandomBytes) {
    return HostResult::Throw("Failed to execute 'getRandomValues' on 'Crypto': The ArrayBufferView's byte length (" +
                             std::to_string(*length) +
                             ") exceeds the number of bytes of entropy available via this API (" +
                             std::to_string(kMaxRandomBytes) + ")");
  }
  std::vector<uint8_t> bytes(*length);
  if (!FillRandom(bytes)) {
    return HostResult::Throw(std::string("getRandomValues: the system's random source failed: ") +
                             std::strerror(errno));
  }
  vm.OverwriteViewBytes(array, bytes);
  return array;
}

}  // namespace

engine::Value NewCryptoObject(engine::Vm& vm) {
  engine::Value crypto = vm.NewObject();
  (void)vm.Set(crypto, "getRandomValues", vm.NewFunction("getRandomValues", GetRandomValues, 1, engine::Value(), "crypto.getRandomValues"));
  return crypto;
}

}  // namespace brisklet::script
