// The operations page: one HTML page, its script and its style, embedded in the executable when it
// is built (src/entry/page/), so the page works on a plant network with no way out and nothing it
// shows can be changed by a file on disk. It reads the /debug endpoints of the same listener.
//
//   GET /          the page
//   GET /page.js   its script
//   GET /page.css  its style
//
// Every answer carries a Content-Security-Policy that allows only this origin: a datagram or a
// record the page shows can never run as script there, whatever it holds.
#pragma once

#include <string_view>

namespace httplib {
class Server;
}

namespace brisklet::entry {

struct PageAsset {
  std::string_view path;         // "/", "/page.js", "/page.css"
  std::string_view contentType;  // with its charset
  std::string_view body;
};

// The embedded assets, for the routes and for tests.
const PageAsset* FindPageAsset(std::string_view path);

// Serves the assets on `svr`.
void AddPageRoutes(httplib::Server& svr);

}  // namespace brisklet::entry
