/*
 * Builds the index document's URL and picks the newest version out of its reply, for comparison
 * with the installed version text.
 */
#include "cli/update_check.hpp"

namespace korvane::cli {

std::string index_document_url(std::string_view index_url) {
  std::string base(index_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kIndexDocumentPath;
}

std::optional<json::Json> latest_version(std::string_view body) {
  std::optional<json::Json> parsed = json::try_parse(body, {json::kMaxDepth, kMaxIndexDocumentBytes});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& doc = *parsed;
  auto info = doc.find("info");
  if (info == doc.end() || !info->is_object()) return std::nullopt;
  auto version = info->find("version");
  if (version == info->end()) return std::nullopt;
  return *version;
}

bool differs(const json::Json& latest, const std::string& installed) {
  return !(latest.is_string() && latest.get_ref<const std::string&>() == installed);
}

}  // namespace korvane::cli
