/*
 * Maps a tool name and its JSON arguments to a request to the hosted service and returns the
 * decoded reply. dispatch() reads the arguments, the hosted builders turn them into a Call, and
 * send() passes it through the one HTTP client that the object owns; remember and recall receive
 * the argument object as it is. For the other tools, required keys, defaults and caps are settled
 * before send() runs, so an argument refused there costs no request. After close(), send() throws.
 */
#include "vk/tools/client.h"

#include <cmath>
#include <limits>

#include "arguments.h"
#include "vk/tools/settings.h"

namespace vk::tools {

using vk::json::Json;
namespace hosted = vk::hosted;
namespace field = vk::hosted::field;

namespace {

// The HTTP client takes whole seconds per phase; round up so a limit never shrinks.
long whole_seconds(double timeout) {
  // NaN compares false with everything, so it needs its own test to be refused along with zero and
  // negative values.
  if (std::isnan(timeout) || timeout <= 0) {
    throw vk::InvalidArgument("the time-out must be a positive number of seconds, got " + std::to_string(timeout));
  }
  // Infinity or a value beyond long cannot be cast, so it gives 0 in place of a number of seconds.
  // Otherwise 0.5 gives 1 and 10.0 gives 10.
  if (std::isinf(timeout) || timeout >= static_cast<double>(std::numeric_limits<long>::max())) return 0;
  return static_cast<long>(std::ceil(timeout));
}

}  // namespace

// An argument that is given wins even when it is empty; the library settings stand in only for an
// omitted one. Members are initialised in the order the class declares them, and timeout_s_ is
// computed from timeout, so timeout has to be declared first.
VeldmoranToolClient::VeldmoranToolClient(std::optional<std::string> base_url_arg, std::optional<double> timeout_arg,
                                         std::optional<std::string> api_key_arg,
                                         std::optional<std::string> memory_passphrase_arg)
    : base_url(hosted::strip_trailing_slashes(base_url_arg ? *base_url_arg : library_settings().base_url)),
      timeout(timeout_arg ? *timeout_arg : library_settings().timeout),
      api_key(api_key_arg ? std::move(*api_key_arg) : library_settings().api_key),
      memory_passphrase(memory_passphrase_arg ? std::move(*memory_passphrase_arg)
                                              : library_settings().memory_passphrase),
      _client(std::make_unique<vk::http::Client>()),
      timeout_s_(whole_seconds(timeout)) {}

VeldmoranToolClient::~VeldmoranToolClient() { close(); }

void VeldmoranToolClient::close() { _client.reset(); }

Json VeldmoranToolClient::send(const hosted::Call& call) {
  if (!_client) throw vk::TransportError("the service client is closed; make a new one", false);
  vk::http::Response response = _client->send(hosted::to_http(call, base_url, api_key, timeout_s_));
  // The method is passed along because it changes how a reply is read: a 422 to a POST comes back
  // as an error record, while a 422 to a GET is thrown.
  return hosted::interpret_reply(call.method, response, api_key);
}

Json VeldmoranToolClient::_get(const std::string& path, const Json& params) {
  hosted::Call call{"GET", path, {}, std::nullopt};
  if (params.is_object()) {
    for (const auto& [name, value] : params.items()) call.query.emplace_back(name, args::query_text(value, name));
  } else if (!params.is_null()) {
    throw vk::InvalidArgument("query parameters must be a JSON object");
  }
  return send(call);
}

Json VeldmoranToolClient::_post(const std::string& path, const Json& body) {
  return send(hosted::Call{"POST", path, {}, body});
}

Json VeldmoranToolClient::dispatch(const std::string& tool_name, const Json& tool_args) {
  if (!tool_args.is_object() && !tool_args.is_null()) {
    throw vk::InvalidArgument("the arguments of " + tool_name + " must be a JSON object");
  }
  const Json& a = tool_args;
  auto required = [&](std::string_view k) -> const Json& { return args::required(a, k, tool_name); };
  // Only an absent key gets the fallback: an explicit null is a value and is sent as null.
  auto or_default = [&](std::string_view k, Json fallback) {
    const Json* v = args::optional(a, k);
    return v ? *v : fallback;
  };

  if (tool_name == "discover") {
    return send(hosted::ask(args::query_text(required(field::ANCHOR), field::ANCHOR)));
  }
  if (tool_name == "remember") return remember(a);
  if (tool_name == "verify") {
    std::string anchor = args::query_text(required(field::ANCHOR), field::ANCHOR);
    std::string target = args::query_text(required(field::TARGET), field::TARGET);
    std::optional<std::string> claim;
    // A claim that is null, false, 0 or empty is left out of the query instead of being sent as an
    // empty parameter.
    if (const Json* c = args::optional(a, field::CLAIM); c && args::truthy(*c)) {
      claim = args::query_text(*c, field::CLAIM);
    }
    return send(hosted::verify(anchor, target, claim));
  }
  if (tool_name == "recall") return recall(a);
  if (tool_name == "list_corpora") return send(hosted::spaces());
  if (tool_name == "swanson_discovery") {
    // The types of space and anchor are not checked here; the service judges them, and answers a
    // space of 42 with a 422.
    Json space = required(field::SPACE);
    Json anchor = required(field::ANCHOR);
    Json weighting = or_default(field::WEIGHTING, "random_walk");
    Json rank_by = or_default(field::RANK_BY, "discovery_ratio");
    Json top_n = args::capped_count(a, field::TOP_N, 15, 50);
    return send(hosted::swanson(space, anchor, weighting, rank_by, top_n));
  }
  if (tool_name == "iterative_narrowing") {
    Json space = required(field::SPACE);
    Json anchor = or_default(field::ANCHOR, Json::array());
    Json max_rings = args::capped_count(a, field::MAX_RINGS, 6, 10);
    Json top_per_ring = args::capped_count(a, field::TOP_PER_RING, 5, 50);
    return send(hosted::rings(space, anchor, max_rings, top_per_ring));
  }
  if (tool_name == "multimethod_convergence") {
    Json space = required(field::SPACE);
    Json anchor_groups = required(field::ANCHOR_GROUPS);
    Json primary_anchor = required(field::PRIMARY_ANCHOR);
    Json top_per_method = args::capped_count(a, field::TOP_PER_METHOD, 25, 50);
    return send(hosted::multimethod(space, anchor_groups, primary_anchor, top_per_method));
  }
  if (tool_name == "get_evidence_event") {
    const Json& id = required("event_id");
    if (!id.is_string()) throw vk::InvalidArgument("argument event_id must be a text");
    return send(hosted::evidence(id.get<std::string>()));
  }
  // Names are matched exactly, so Discover with a capital letter ends up here too.
  throw vk::InvalidArgument("Unknown tool: " + tool_name);
}

}  // namespace vk::tools
