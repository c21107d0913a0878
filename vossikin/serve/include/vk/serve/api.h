// The server's requests: the JSON API under /api/, the OpenAI-compatible endpoint under
// /v1/, and the web page at /. Stateless: any instance can answer any request.
#pragma once

#include <string>

#include "vk/serve/answers.h"
#include "vk/serve/http_server.h"
#include "vk/serve/packs.h"

namespace vk::serve {

// The model name /v1/models offers for the opened packs.
inline constexpr const char* GROUNDED_MODEL = "kestrabel-grounded";

class Api {
 public:
  Api(const Packs& packs, Answers& answers) : packs_(packs), answers_(answers) {}

  Outcome handle(const Request& request) const;

 private:
  Outcome api(const Request& request) const;
  Outcome openai(const Request& request) const;
  Outcome ask(const Request& request) const;
  Outcome chat_completions(const Request& request) const;
  bool several_packs() const { return packs_.packs().size() > 1; }

  const Packs& packs_;
  Answers& answers_;
};

// The embedded files of the web page, by path ("/", "/app.js", "/app.css", "/icon.svg"); nothing for
// other paths.
const Response* page_file(const std::string& path);

}  // namespace vk::serve
