/*
 * Serves three assets that are linked into the executable as byte ranges between begin and end
 * symbols. A static table pairs each range with its path and content type. Route registration
 * looks each path up once, and the handler keeps the pointer, which stays valid because the table
 * lives until the process ends.
 */
#include "entry/ops_page.h"

#include <httplib.h>

#include <iterator>

extern "C" {
extern const char brisklet_page_html_begin[];
extern const char brisklet_page_html_end[];
extern const char brisklet_page_js_begin[];
extern const char brisklet_page_js_end[];
extern const char brisklet_page_css_begin[];
extern const char brisklet_page_css_end[];
}

namespace brisklet::entry {

namespace {

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The length is the difference of the two pointers, so an asset needs no terminating zero.
std::string_view Span(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

const PageAsset* Assets() {
  static const PageAsset assets[] = {
      {"/", "text/html; charset=utf-8", Span(brisklet_page_html_begin, brisklet_page_html_end)},
      {"/page.js", "text/javascript; charset=utf-8", Span(brisklet_page_js_begin, brisklet_page_js_end)},
      {"/page.css", "text/css; charset=utf-8", Span(brisklet_page_css_begin, brisklet_page_css_end)},
  };
  return assets;
}
// Must equal the number of rows in Assets(), whose returned pointer carries no length for the
// lookup loop.
constexpr size_t kAssetCount = 3;

}  // namespace

const PageAsset* FindPageAsset(std::string_view path) {
  const PageAsset* assets = Assets();
  for (size_t i = 0; i < kAssetCount; ++i) {
    if (assets[i].path == path) return &assets[i];
  }
  return nullptr;
}

void AddPageRoutes(httplib::Server& svr) {
  // The handler dereferences the lookup's result, so each path here needs a row in the table.
  for (const char* path : {"/", "/page.js", "/page.css"}) {
    const PageAsset* asset = FindPageAsset(path);
    svr.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", kPolicy);
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      // A browser may store the asset but must ask again before reusing it, so an old script does
      // not linger beside a new page.
      res.set_header("Cache-Control", "no-cache");
      // The body is static for the life of the process; httplib copies it into the answer.
      res.set_content(asset->body.data(), asset->body.size(), std::string(asset->contentType));
    });
  }
}

}  // namespace brisklet::entry
