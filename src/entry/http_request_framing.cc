/*
 * Measures the first HTTP request at the front of a buffer, or picks the status that turns it
 * away. Nothing is kept between calls: each one scans from the buffer's start, so after kNeedMore
 * the caller passes the same bytes again with more behind them.
 */
#include "entry/http_request_framing.h"

#include <algorithm>
#include <charconv>
#include <strings.h>


namespace brisklet::entry {

namespace {

RequestFrame Refuse(int status, std::string why) {
  RequestFrame f;
  f.kind = RequestFrame::Kind::kRefused;
  f.status = status;
  f.why = std::move(why);
  return f;
}

bool NameIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

RequestFrame FrameRequest(std::string_view in, size_t maxHeaderBytes, size_t maxBodyBytes) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Tested only while the blank line is missing, so body bytes never count as headers.
    if (in.size() > maxHeaderBytes) {
      return Refuse(431, "request headers longer than " + std::to_string(maxHeaderBytes) + " bytes");
    }
    return {};
  }
  const size_t headerBytes = end + 4;
  if (headerBytes > maxHeaderBytes) {
    return Refuse(431, "request headers longer than " + std::to_string(maxHeaderBytes) + " bytes");
  }
  bool haveLength = false;
  size_t bodyBytes = 0;
  std::string_view rest = in.substr(0, end);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n")));  // the request line
  while (!rest.empty()) {
    // At each turn rest starts with the CRLF that ended the line before.
    rest.remove_prefix(2);
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol);
    if (NameIs(line, "Transfer-Encoding")) {
      return Refuse(501, "request bodies in chunks are not accepted; send Content-Length");
    }
    if (!NameIs(line, "Content-Length")) continue;
    // sizeof counts the terminating NUL, which here makes up for the colon: 15 for a name of 14
    // characters.
    std::string_view value = Trim(line.substr(sizeof("Content-Length")));
    size_t n = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    // For an unsigned type from_chars accepts no sign, and it stops at the first non-digit; the
    // r.ptr test then refuses leftovers, as in "5, 5".
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() ||
        (haveLength && n != bodyBytes)) {
      return Refuse(400, "bad Content-Length");
    }
    haveLength = true;
    bodyBytes = n;
  }
  // Capped before the sum below, which a length near the top of size_t could wrap.
  if (bodyBytes > maxBodyBytes) {
    return Refuse(413, "request body longer than " + std::to_string(maxBodyBytes) + " bytes");
  }
  if (in.size() < headerBytes + bodyBytes) return {};
  RequestFrame f;
  f.kind = RequestFrame::Kind::kComplete;
  f.length = headerBytes + bodyBytes;
  return f;
}

}  // namespace brisklet::entry
