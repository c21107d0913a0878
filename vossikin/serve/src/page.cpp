// The web page's files, embedded in the binary (embed.cmake) and served with their types
// and a policy that lets the page load nothing from elsewhere.
#include <string_view>
#include <utility>

#include "vk/serve/api.h"

namespace vk::serve {

namespace web {
extern const std::pair<std::string_view, std::string_view> FILES[];
extern const int FILE_COUNT;
}  // namespace web

namespace {

std::string content_type_of(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "text/html; charset=utf-8";
}

std::vector<std::pair<std::string, Response>> make_files() {
  std::vector<std::pair<std::string, Response>> files;
  for (int i = 0; i < web::FILE_COUNT; ++i) {
    const auto& [name, bytes] = web::FILES[i];
    Response r{200, content_type_of(name), std::string(bytes), {}};
    r.headers = {{"Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-cache"}};
    files.emplace_back(name == "index.html" ? "/" : "/" + std::string(name), std::move(r));
  }
  return files;
}

}  // namespace

const Response* page_file(const std::string& path) {
  static const std::vector<std::pair<std::string, Response>> files = make_files();
  for (const auto& [name, response] : files)
    if (name == path) return &response;
  return nullptr;
}

}  // namespace vk::serve
