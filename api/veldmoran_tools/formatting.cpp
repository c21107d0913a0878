/*
 * Turns a tool's JSON result into a record for the model and into a log line. A summary looks for
 * an error member first, then picks its wording by tool name, and falls back to the payload's size
 * for other names. Lookups go through a helper that tolerates payloads of the wrong shape, so a
 * missing member shows as "?" or 0 instead of throwing. Nothing is kept between calls.
 */
#include "vk/tools/formatting.h"

#include "vk/hosted/service.h"
#include "vk/text.h"

namespace vk::tools {

using vk::json::Json;
namespace reply = vk::hosted::reply;

namespace {

// The pointer refers into `payload`, so it is valid while that value lives unchanged. A member
// holding JSON null still gives a non-null pointer; nullptr means absent.
const Json* member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(std::string(key));
  return it == payload.end() ? nullptr : &*it;
}

// A reply value written into a summary: a text unchanged, anything else in compact JSON
// (integers in decimal, reals in their shortest round-trip form).
std::string written(const Json& value) { return value.is_string() ? value.get<std::string>() : vk::json::dump(value); }

// An object counts its members; a text, number or null counts as 0, although Json::size() would
// give 1 for a text.
size_t count_of(const Json& payload, std::string_view key) {
  const Json* v = member(payload, key);
  return v && (v->is_array() || v->is_object()) ? v->size() : 0;
}

}  // namespace

Json tool_result_for_anthropic(std::string_view tool_use_id, const Json& content, bool is_error) {
  return Json{{"type", "tool_result"},
              {"tool_use_id", tool_use_id},
              {"content", content.is_string() ? content : Json(vk::json::dump_indented(content))},
              {"is_error", is_error}};
}

std::string summary_of_tool_payload(const Json& payload, std::string_view tool_name) {
  std::string tool(tool_name);
  // Presence decides, not the value: {"error": null} is summarised as "error: null" even for a
  // known tool.
  if (const Json* error = member(payload, reply::ERROR)) return "[" + tool + "] error: " + written(*error);

  if (tool == "list_corpora") {
    const Json* spaces = member(payload, reply::SPACES);
    std::string names;
    size_t n = 0;
    if (spaces && spaces->is_array()) {
      for (const Json& space : *spaces) {
        // Tests the old count, so the first name gets no comma, while nameless entries still
        // count.
        if (n++) names += ", ";
        const Json* name = member(space, reply::NAME);
        names += name ? written(*name) : "?";
      }
    }
    return std::to_string(n) + " corpus space(s): " + names;
  }
  if (tool == "swanson_discovery") {
    const Json* elapsed = member(payload, reply::ELAPSED_SEC);
    return std::to_string(count_of(payload, reply::RESULTS)) + " candidates returned in " +
           (elapsed ? written(*elapsed) : "?") + "s";
  }
  if (tool == "iterative_narrowing") return std::to_string(count_of(payload, reply::RINGS)) + " rings returned";
  if (tool == "multimethod_convergence") {
    return std::to_string(count_of(payload, reply::CONVERGENCE)) + " concepts across the convergence matrix";
  }
  if (tool == "get_evidence_event") {
    const Json* id = member(payload, reply::EVENT_ID);
    // Cutting by code points keeps a multi-byte character whole. The ellipsis is added even to a
    // short id: "abc" becomes "abc…".
    return "evidence event " + (id ? vk::text::first_code_points(written(*id), 16) : "?") + "\u2026";
  }
  return tool + " returned " + std::to_string(vk::json::dump(payload).size()) + " bytes";
}

}  // namespace vk::tools
