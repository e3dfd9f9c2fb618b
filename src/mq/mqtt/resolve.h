// The addresses a broker name stands for. A name often stands for more than one (localhost as
// ::1 and 127.0.0.1, a broker with IPv4 and IPv6 records) while the broker listens on only some
// of them, so the session dials them in turn.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brisklet::mq::mqtt {

// Any thread; may block on the system's resolver. The addresses as text, in the resolver's order,
// each once; empty with `error` set when the name has none.
using Resolver = std::function<std::vector<std::string>(const std::string& host, std::string& error)>;

std::vector<std::string> ResolveAll(const std::string& host, std::string& error);

}  // namespace brisklet::mq::mqtt
