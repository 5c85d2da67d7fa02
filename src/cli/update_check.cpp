#include "cli/update_check.hpp"

namespace korvane::cli {

namespace {

// The index's document is a few levels deep; anything deeper is not it.
constexpr int kMaxDepth = 64;

}  // namespace

std::string index_document_url(std::string_view index_url) {
  std::string base(index_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kIndexDocumentPath;
}

std::optional<nlohmann::json> latest_version(std::string_view body) {
  bool too_deep = false;
  auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), limit, /*allow_exceptions=*/false);
  if (too_deep || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto info = doc.find("info");
  if (info == doc.end() || !info->is_object()) return std::nullopt;
  auto version = info->find("version");
  if (version == info->end()) return std::nullopt;
  return *version;
}

bool differs(const nlohmann::json& latest, const std::string& installed) {
  return !(latest.is_string() && latest.get_ref<const std::string&>() == installed);
}

}  // namespace korvane::cli
