/*
 * Runs FrameRequest over a table of buffers, with limits small enough to cross in one line of
 * text. A row gives the buffer and the kind expected, plus the length or the status where that
 * kind carries one.
 */
#include "entry/http_request_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace brisklet::entry {
namespace {

using Kind = RequestFrame::Kind;

struct FrameCase {
  std::string name;
  std::string in;
  Kind kind;
  size_t length = 0;  // kComplete
  int status = 0;     // kRefused
};

TEST(FrameRequest, FindsTheEndOfTheFirstRequestOrRefusesIt) {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The lower-case name makes the body rows depend on matching without regard to case.
  const std::string post = "POST /s HTTP/1.1\r\ncontent-length: 5\r\n\r\n";
  for (const FrameCase& c : {
           // The 58 is 17 bytes of request line, two header lines of 19, 2 for the blank line and
           // 1 of body. Where get follows a whole request, the length must stop short of it.
           FrameCase{"nothing yet", "", Kind::kNeedMore},
           FrameCase{"headers under way", "GET /healthz HTTP/1.1\r\nHo", Kind::kNeedMore},
           FrameCase{"a GET", get, Kind::kComplete, get.size()},
           FrameCase{"the first of two sent together", get + get, Kind::kComplete, get.size()},
           FrameCase{"body under way", post + "ab", Kind::kNeedMore},
           FrameCase{"body whole, the name in any case", post + "abcde" + get, Kind::kComplete, post.size() + 5},
           FrameCase{"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
                     Kind::kComplete, 58},
           FrameCase{"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Kind::kRefused,
                     0, 400},
           FrameCase{"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::kRefused, 0,
                     400},
           FrameCase{"a length past size_t", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                     Kind::kRefused, 0, 400},
           FrameCase{"a body in chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::kRefused, 0,
                     501},
           FrameCase{"a body too long", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", Kind::kRefused, 0, 413},
           FrameCase{"headers too long, unfinished", "GET /" + std::string(300, 'a'), Kind::kRefused, 0, 431},
           FrameCase{"headers too long, finished", "GET /" + std::string(300, 'a') + "\r\n\r\n", Kind::kRefused, 0,
                     431},
       }) {
    // At most 256 header and 100 body bytes: "GET /" with 300 letters is 305 even without its
    // blank line, and a Content-Length of 101 is one too many.
    RequestFrame f = FrameRequest(c.in, 256, 100);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    if (c.kind == Kind::kComplete) {
      EXPECT_EQ(f.length, c.length) << c.name;
    }
    if (c.kind == Kind::kRefused) {
      EXPECT_EQ(f.status, c.status) << c.name;
      EXPECT_FALSE(f.why.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace brisklet::entry
