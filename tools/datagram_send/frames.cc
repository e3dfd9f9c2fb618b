/*
 * Turns hex text into byte frames, for a single frame or for a whole file of them. The file parser
 * cuts the content into lines and hands each one that is neither blank nor a comment to the
 * single-frame parser, adding the line number to its error. The first bad line ends the parse, so
 * no partial list is returned.
 */
#include "datagram_send/frames.h"

#include <cctype>

namespace brisklet::datagramsend {

common::Result<Frame> ParseHexFrame(std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  // Only one leading prefix is dropped; a later "x" is refused as a non-hex digit.
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) body.remove_prefix(2);
  std::string digits;
  for (char c : body) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return common::Error::New("not a hex digit: '" + std::string(1, c) + "' in " + std::string(text));
    }
    digits += c;
  }
  if (digits.empty()) return common::Error::New("empty frame");
  // Digits are paired after separators are gone, so "0 10 3" reads as 01 03.
  if (digits.size() % 2) return common::Error::New("odd number of hex digits in " + std::string(text));
  Frame out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

common::Result<std::vector<Frame>> ParseFrameFile(std::string_view content) {
  std::vector<Frame> frames;
  size_t lineNo = 0;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    // Counted before the skip below, so the number matches the line in an editor.
    ++lineNo;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto f = ParseHexFrame(line);
    if (!f.ok()) return common::Error::New("line " + std::to_string(lineNo) + ": " + f.error().Text());
    frames.push_back(std::move(f.value()));
  }
  return frames;
}

}  // namespace brisklet::datagramsend
