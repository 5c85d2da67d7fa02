#include "common/json.hpp"

#include <new>

namespace korvane::json {

namespace {

// Builds the value as nlohmann's own reader does, and stops the parse as soon
// as an array or object would open past the depth limit.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, std::size_t max_depth) : dom_(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    error_ = e.what();
    position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  std::size_t position() const { return position_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
  std::size_t position_ = 0;
};

// The 1-based offset of the bracket that opens level max_depth + 1 (the text
// is known to reach it before any syntax error).
std::size_t too_deep_position(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return text.size();
}

}  // namespace

Json parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    throw ParseError("JSON text of " + std::to_string(text.size()) + " bytes is longer than the limit of " +
                         std::to_string(limits.max_bytes),
                     0);
  }
  Json root;
  BoundedBuilder builder(root, limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // nlohmann reports through parse_error; anything it throws instead is
    // still text we cannot take.
    throw ParseError(e.what(), 0);
  }
  if (ok) return root;
  if (builder.too_deep()) {
    throw ParseError("JSON text nested deeper than " + std::to_string(limits.max_depth) + " levels",
                     too_deep_position(text, limits.max_depth));
  }
  throw ParseError(builder.error().empty() ? "invalid JSON text" : builder.error(), builder.position());
}

std::optional<Json> try_parse(std::string_view text, const Limits& limits) noexcept {
  try {
    return parse(text, limits);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvane::json
