#include "import/references.h"

#include <charconv>
#include <string>

namespace veltrane::openapi {
namespace {

// How many references a chain may pass through before it counts as a loop.
constexpr int kMaxChain = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI fragment with its %XX escapes decoded; nothing when one is broken.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// One reference token of a pointer, "~1" and "~0" unescaped; nothing when
// a "~" starts no escape.
std::optional<std::string> unescaped_token(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
    } else if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[++i] == '0' ? '~' : '/';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The member or element that `token` names in `node`, or null.
const json::Value* step(const json::Value& node, const std::string& token) {
  if (node.is_object()) {
    auto it = node.find(token);
    return it == node.end() ? nullptr : &*it;
  }
  if (!node.is_array() || token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  size_t index = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size() || index >= node.size()) {
    return nullptr;
  }
  return &node[index];
}

}  // namespace

std::optional<std::string_view> References::ref_of(const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find("$ref");
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

Result<const json::Value*> References::target(std::string_view ref) const {
  const std::string text(ref);
  if (!ref.starts_with('#')) return make_error("a $ref to another document (" + text + ")");
  std::optional<std::string> pointer = percent_decoded(ref.substr(1));
  if (!pointer || (!pointer->empty() && !pointer->starts_with('/'))) {
    return make_error("a $ref that points nowhere (" + text + ")");
  }
  const json::Value* node = &document_;
  std::string_view rest = *pointer;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const size_t end = rest.find('/');
    std::optional<std::string> token = unescaped_token(rest.substr(0, end));
    node = token ? step(*node, *token) : nullptr;
    if (node == nullptr) return make_error("a $ref that points nowhere (" + text + ")");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return node;
}

Result<const json::Value*> References::follow(const json::Value& node) const {
  const json::Value* at = &node;
  for (int hops = 0; hops <= kMaxChain; ++hops) {
    std::optional<std::string_view> ref = ref_of(*at);
    if (!ref) return at;
    auto next = target(*ref);
    if (!next) return next;
    at = *next;
  }
  return make_error("a loop of $refs (" + std::string(*ref_of(node)) + ")");
}

}  // namespace veltrane::openapi
