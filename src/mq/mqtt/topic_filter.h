// MQTT topic-filter matching, for routing received messages to the handlers of their
// subscriptions (the client library hands every message to one callback).
#pragma once

#include <string_view>

namespace brisklet::mq::mqtt {

// Whether `topic` matches `filter` under the MQTT 3.1.1 rules: "+" matches one level, a final "#"
// matches the parent level and everything below it, and topics starting with "$" are not matched
// by a filter starting with a wildcard.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace brisklet::mq::mqtt
