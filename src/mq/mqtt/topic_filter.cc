#include "mq/mqtt/topic_filter.h"

namespace brisklet::mq::mqtt {

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    const size_t fe = filter.find('/', f);
    const std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return fe == std::string_view::npos;
    if (t > topic.size()) return false;  // the topic has no level left for this filter level
    const size_t te = topic.find('/', t);
    const std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    const bool fEnd = fe == std::string_view::npos, tEnd = te == std::string_view::npos;
    if (fEnd || tEnd) {
      if (fEnd && tEnd) return true;
      // "a/#" also matches "a": the filter may continue with a final "#".
      return tEnd && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

}  // namespace brisklet::mq::mqtt
