// The server's requests: the JSON API under /api/, the OpenAI-compatible endpoint under
// /v1/, and the web page at /. Stateless: any instance can answer any request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vk/serve/answers.h"
#include "vk/serve/http_server.h"
#include "vk/serve/packs.h"

namespace vk::serve {

// The model name /v1/models offers for the opened packs.
inline constexpr const char* GROUNDED_MODEL = "kestrabel-grounded";

// What the API allows a request.
struct ApiLimits {
  // The largest decoded figure sent (each is held in memory while it is sent).
  uint64_t max_figure_bytes = vk::realm::MAX_FIGURE_BYTES;
  // How long a search, a recall or a figure may take; past it the client gets 503.
  std::chrono::milliseconds time_limit{10000};
};

class Api {
 public:
  Api(const Packs& packs, Answers& answers, ApiLimits limits = {})
      : packs_(packs), answers_(answers), limits_(limits) {}

  Outcome handle(const Request& request) const;

 private:
  Outcome api(const Request& request) const;
  Outcome openai(const Request& request) const;
  Outcome ask(const Request& request) const;
  Outcome chat_completions(const Request& request) const;
  Outcome figure(const Request& request) const;
  // Work of the named kind ("search", ...) within the time limit.
  Outcome within_limit(const std::string& what, std::function<Response()> work, bool on_worker = false) const;
  bool several_packs() const { return packs_.packs().size() > 1; }

  const Packs& packs_;
  Answers& answers_;
  ApiLimits limits_;
};

// The embedded files of the web page, by path ("/", "/app.js", "/app.css", "/icon.svg"); nothing for
// other paths.
const Response* page_file(const std::string& path);

}  // namespace vk::serve
