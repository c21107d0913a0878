// `vossikin figures PACK`: which documents have figures, and their ids (what `vossikin
// figure PACK ID` decodes). Read from the figures manifest alone: no shard is opened.
#include <memory>
#include <optional>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/realm/pack.h"
#include "vk/realm/zip_archive.h"

namespace vk::cli {

namespace {

struct FiguresArgs {
  std::string pack;
  bool json = false;
};

struct DocumentFigures {
  std::string doc;
  std::vector<std::string> figures;
};

// The `articles` of the figures manifest in its own order, each document with its string
// ids; nothing when the pack has no figures manifest (or its `figures` flag is off).
std::vector<DocumentFigures> figures_of(const std::string& pack) {
  vk::realm::ZipArchive archive(pack);
  const vk::realm::PackManifest manifest = vk::realm::read_manifest(pack);
  const std::optional<vk::json::Json> figures = vk::realm::figures_manifest_of(manifest, archive);
  std::vector<DocumentFigures> out;
  if (!figures) return out;
  const auto articles = figures->find("articles");
  if (articles == figures->end() || !articles->is_object()) return out;
  for (const auto& [doc, ids] : articles->items()) {
    DocumentFigures entry{doc, {}};
    if (ids.is_array()) {
      for (const vk::json::Json& id : ids) {
        if (id.is_string()) entry.figures.push_back(id.get<std::string>());
      }
    }
    if (!entry.figures.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace

void add_figures_command(CLI::App& app) {
  auto args = std::make_shared<FiguresArgs>();
  CLI::App* cmd = app.add_subcommand("figures", "list the pack's figure ids with the documents they belong to");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_flag("--json", args->json, "print the documents and their figure ids as one JSON list");
  cmd->callback([args] {
    print_records(
        figures_of(args->pack), args->json,
        [](const DocumentFigures& d) {
          return vk::json::Json{{"doc", d.doc}, {"figures", d.figures}};
        },
        [](const DocumentFigures& d) { return "  \u00b7 " + d.doc + ": " + joined(d.figures); }, "  no figures.");
  });
}

}  // namespace vk::cli
