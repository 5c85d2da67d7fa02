// The package index's answer about korvane's newest release.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace korvane::cli {

// Path of the package's JSON document on the index.
inline constexpr const char* kIndexDocumentPath = "/pypi/korvane/json";
// The longest document read: it lists every release's files, and grows with them.
inline constexpr std::size_t kMaxIndexDocumentBytes = 16 * 1024 * 1024;

// The document's URL on an index given by its base address ("https://host",
// a trailing "/" allowed).
std::string index_document_url(std::string_view index_url);

// document["info"]["version"], whatever JSON value it holds; nothing when the
// body is not JSON (or nests deeper or runs longer than any index document
// does), or when "info" or "version" is missing.
std::optional<json::Json> latest_version(std::string_view body);

// Plain inequality of the index's value and the installed version text: a
// value that is not text always differs.
bool differs(const json::Json& latest, const std::string& installed);

}  // namespace korvane::cli
