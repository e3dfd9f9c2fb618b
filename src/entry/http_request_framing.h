// Where an HTTP/1.1 request ends in the bytes read so far, so that the listener hands the routes
// only whole requests and a client cannot hold a handler thread by sending slowly.
//
// Only what framing needs is read: the end of the headers, Content-Length and Transfer-Encoding.
// The request line and the headers themselves are parsed by the HTTP library afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisklet::entry {

struct RequestFrame {
  enum class Kind { kNeedMore, kComplete, kRefused };
  Kind kind = Kind::kNeedMore;
  size_t length = 0;  // kComplete: the request's bytes, headers and body
  int status = 0;     // kRefused: the status to answer before closing
  std::string why;    // kRefused: the answer's text
};

// The first request in `in`. Headers longer than `maxHeaderBytes`, a body longer than
// `maxBodyBytes`, a body without a length or a length that is not one number are refused.
RequestFrame FrameRequest(std::string_view in, size_t maxHeaderBytes, size_t maxBodyBytes);

}  // namespace brisklet::entry
