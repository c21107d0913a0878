#include <memory>
#include <optional>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/errors.h"
#include "vk/realm/lines.h"
#include "vk/realm/pack.h"

namespace vk::cli {

namespace {

struct InfoArgs {
  std::string pack;
  bool json = false;
};

// The layout of the pack's shards; nothing for a manifest whose shard ids cannot open
// (it has a summary but no layout).
std::optional<vk::realm::PackLayout> layout_of(const std::string& pack) {
  try {
    return vk::realm::pack_layout(pack);
  } catch (const vk::Error&) {
    return std::nullopt;
  }
}

// The summary line's values as one object: {"name", "realm", "papers", "shards",
// "figures", "layout"}; an absent name or realm is null, an unknown layout too.
vk::json::Json summary_json(const vk::realm::PackManifest& manifest,
                            const std::optional<vk::realm::PackLayout>& layout) {
  vk::realm::pack_summary_line(manifest);  // the same checks: `papers` and `shards` present and well typed
  const vk::json::Json null;
  vk::json::Json out = vk::json::Json::object();
  out["name"] = manifest.value("name", null);
  out["realm"] = manifest.value("realm", null);
  out["papers"] = manifest["papers"];
  out["shards"] = manifest["shards"].size();
  const auto figures = manifest.find("figures");
  out["figures"] = figures != manifest.end() && vk::realm::json_flag_is_set(*figures);
  out["layout"] = layout ? vk::json::Json(std::string(vk::realm::layout_name(*layout))) : null;
  return out;
}

}  // namespace

void add_info_command(CLI::App& app) {
  auto args = std::make_shared<InfoArgs>();
  CLI::App* cmd = app.add_subcommand("info", "print the pack's summary line from its manifest, then its layout");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_flag("--json", args->json, "print the summary and the layout as one JSON object");
  cmd->callback([args] {
    const vk::realm::PackManifest manifest = vk::realm::read_manifest(args->pack);
    const std::optional<vk::realm::PackLayout> layout = layout_of(args->pack);
    if (args->json) {
      print_json(summary_json(manifest, layout));
      return;
    }
    print_line(vk::realm::pack_summary_line(manifest));
    if (layout) print_line(vk::realm::layout_line(*layout));
  });
}

}  // namespace vk::cli
