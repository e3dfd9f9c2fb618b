// The framing of HTTP requests on the operations and profiling endpoints: bytes from any local
// client decide where a request ends before anything parses it.
//
// Properties:
// - a whole request is never longer than what was read, and is empty never;
// - the answer does not depend on how the bytes arrived: every prefix of a whole request still
//   needs more (or is refused for the same cause), and the request alone frames to itself;
// - bytes after a whole request (the next pipelined one) do not change where it ends;
// - a refusal carries an error status and a reason; what needs more stays within the header limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "entry/http_request_framing.h"
#include "fuzz_support.h"

namespace brisklet {
namespace {

constexpr size_t kMaxHeader = 512;
constexpr size_t kMaxBody = 256;

using entry::FrameRequest;
using entry::RequestFrame;
using Kind = RequestFrame::Kind;

void CheckFrame(std::string_view in) {
  RequestFrame f = FrameRequest(in, kMaxHeader, kMaxBody);
  switch (f.kind) {
    case Kind::kNeedMore:
      FUZZ_CHECK(in.size() <= kMaxHeader + kMaxBody + 4, "%zu bytes still need more", in.size());
      break;
    case Kind::kRefused:
      FUZZ_CHECK(f.status >= 400 && f.status < 600 && !f.why.empty(), "refused with %d '%s'", f.status,
                 f.why.c_str());
      break;
    case Kind::kComplete: {
      FUZZ_CHECK(f.length > 0 && f.length <= in.size(), "length %zu of %zu bytes", f.length, in.size());
      std::string_view whole = in.substr(0, f.length);
      RequestFrame alone = FrameRequest(whole, kMaxHeader, kMaxBody);
      FUZZ_CHECK(alone.kind == Kind::kComplete && alone.length == f.length, "the request alone frames differently");
      // Every shorter prefix: the end has not arrived yet, or the headers already tell a refusal
      // (which the whole request would then have had too: they are the same headers).
      for (size_t n = 0; n < f.length; ++n) {
        RequestFrame part = FrameRequest(whole.substr(0, n), kMaxHeader, kMaxBody);
        FUZZ_CHECK(part.kind == Kind::kNeedMore, "a prefix of %zu bytes of a %zu-byte request: kind %d", n,
                   f.length, static_cast<int>(part.kind));
      }
      break;
    }
  }
}

}  // namespace
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  brisklet::CheckFrame(in);
  // The same bytes behind a fixed request line, so that the fuzzer spends its time on headers.
  std::string withLine = "GET /healthz HTTP/1.1\r\n";
  withLine.append(in);
  brisklet::CheckFrame(withLine);
  return 0;
}
