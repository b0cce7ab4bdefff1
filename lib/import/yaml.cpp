#include "import/yaml.h"

#include <yaml.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string at_mark(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// libyaml's own error, with its position.
Error parser_error(const yaml_parser_t& parser) {
  std::string message = parser.problem != nullptr ? parser.problem : "malformed YAML";
  if (parser.context != nullptr) message += std::string(" (") + parser.context + ")";
  if (parser.error == YAML_READER_ERROR) {
    return make_error(message + " at byte " + std::to_string(parser.problem_offset));
  }
  return make_error(message + at_mark(parser.problem_mark));
}

bool is_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                  : c >= '0' && c <= (base == 8 ? '7' : '9');
    if (!digit) return false;
  }
  return true;
}

bool is_null(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> boolean_of(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// `digits` without its leading zeros (one kept before the end or a point).
std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9') {
    digits.remove_prefix(1);
  }
  return digits;
}

// The JSON text of a core-schema decimal integer or float, or nothing when
// `t` is neither: `+` dropped, leading zeros dropped, a bare point given a
// digit on either side ("0.5", "1.0").
std::optional<std::string> json_number_text(std::string_view t) {
  std::string out;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    if (t[0] == '-') out += '-';
    t.remove_prefix(1);
  }
  const size_t exponent = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, exponent);
  const size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if (!(whole.empty() || is_digits(whole, 10)) || !(fraction.empty() || is_digits(fraction, 10)) ||
      (whole.empty() && fraction.empty())) {
    return std::nullopt;
  }
  out += whole.empty() ? "0" : without_leading_zeros(whole);
  if (point != std::string_view::npos) {
    out += '.';
    out += fraction.empty() ? "0" : fraction;
  }
  if (exponent != std::string_view::npos) {
    std::string_view power = t.substr(exponent + 1);
    std::string sign;
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) {
      sign = power.substr(0, 1);
      power.remove_prefix(1);
    }
    if (!is_digits(power, 10)) return std::nullopt;
    out += 'e';
    out += sign;
    out += power;
  }
  return out;
}

// A core-schema number: decimal and float through the JSON reader (so the
// value is held exactly as JSON text of the same number would be), octal
// and hexadecimal into an unsigned integer. nullopt: not a number; an error:
// a number JSON cannot hold.
std::optional<Result<json::Value>> number_of(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    const int base = t[1] == 'o' ? 8 : 16;
    std::string_view digits = t.substr(2);
    if (!is_digits(digits, base)) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc()) return Result<json::Value>(make_error("number out of range"));
    return Result<json::Value>(json::Value(value));
  }
  std::string_view unsigned_part = t.substr(!t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF" ||
      t == ".nan" || t == ".NaN" || t == ".NAN") {
    return Result<json::Value>(
        make_error("a number that JSON cannot hold (" + std::string(t) + ")"));
  }
  std::optional<std::string> text = json_number_text(t);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return Result<json::Value>(make_error("number out of range"));
  return Result<json::Value>(std::move(*value));
}

// The value of a plain scalar without a tag, by the core schema.
Result<json::Value> plain_value(std::string_view t) {
  if (is_null(t)) return json::Value(nullptr);
  if (std::optional<bool> b = boolean_of(t)) return json::Value(*b);
  if (auto number = number_of(t)) return std::move(*number);
  return json::Value(std::string(t));
}

// The value of a scalar tagged with the core type `type` ("str", "int"...),
// or nothing for a tag this reader ignores.
std::optional<Result<json::Value>> tagged_value(std::string_view type, std::string_view t) {
  auto refuse = [&] {
    std::string message = json::quoted(t);
    message += " is no !!";
    message += type;
    return Result<json::Value>(make_error(std::move(message)));
  };
  if (type == "str") return Result<json::Value>(json::Value(std::string(t)));
  if (type == "null") return is_null(t) ? Result<json::Value>(json::Value(nullptr)) : refuse();
  if (type == "bool") {
    std::optional<bool> b = boolean_of(t);
    return b ? Result<json::Value>(json::Value(*b)) : refuse();
  }
  if (type == "int" || type == "float") {
    auto number = number_of(t);
    if (!number) return refuse();
    if (!*number) return std::move(*number);
    json::Value& value = **number;
    if (type == "int" && !value.is_number_integer()) return refuse();
    if (type == "float" && value.is_number_integer()) value = value.get<double>();
    return std::move(*number);
  }
  return std::nullopt;
}

// The value of one scalar event.
Result<json::Value> scalar_value(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  std::string_view tag = scalar.tag != nullptr ? reinterpret_cast<const char*>(scalar.tag) : "";
  if (tag.starts_with(kTagPrefix)) {
    if (auto typed = tagged_value(tag.substr(kTagPrefix.size()), text)) return std::move(*typed);
  }
  if (scalar.style != YAML_PLAIN_SCALAR_STYLE || tag == "!") return json::Value(std::string(text));
  return plain_value(text);
}

// A value built from events: its nodes counted, for the copies of aliases.
struct Node {
  json::Value value;
  size_t nodes = 1;
};

// The open mappings and sequences, innermost last, and the anchors seen.
class Builder {
 public:
  // Adds a complete node (a scalar, an alias's copy, a closed collection),
  // as the next element, key or member value of the innermost collection,
  // or as the document's value.
  Result<void> add(Node node, const char* anchor, bool scalar_key_text, std::string_view key_text);
  Result<void> open(bool mapping, const char* anchor);
  Result<void> close();
  Result<void> alias(const char* anchor);
  json::Value take() { return std::move(root_); }

 private:
  struct Open {
    Node node;
    std::string anchor;
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };

  Result<void> remember(const char* anchor, const Node& node);

  std::vector<Open> open_;
  std::unordered_map<std::string, Node> anchors_;
  size_t copied_ = 0;
  json::Value root_;
};

Result<void> Builder::remember(const char* anchor, const Node& node) {
  if (anchor == nullptr) return {};
  copied_ += node.nodes;
  if (copied_ > kMaxCopiedNodes) return make_error("anchors and aliases copy too many nodes");
  anchors_.insert_or_assign(anchor, node);
  return {};
}

Result<void> Builder::add(Node node, const char* anchor, bool is_scalar, std::string_view text) {
  if (auto kept = remember(anchor, node); !kept) return kept;
  if (open_.empty()) {
    root_ = std::move(node.value);
    return {};
  }
  Open& parent = open_.back();
  parent.node.nodes += node.nodes;
  if (parent.node.value.is_array()) {
    parent.node.value.push_back(std::move(node.value));
  } else if (!parent.key) {
    if (!is_scalar) return make_error("a mapping key that is not a scalar");
    if (parent.node.value.contains(text)) {
      return make_error("the key \"" + std::string(text) + "\" is repeated");
    }
    parent.key = std::string(text);
  } else {
    parent.node.value.emplace(std::move(*parent.key), std::move(node.value));
    parent.key.reset();
  }
  return {};
}

Result<void> Builder::open(bool mapping, const char* anchor) {
  if (open_.size() >= static_cast<size_t>(json::kMaxDepth)) {
    return make_error("recursion limit exceeded");
  }
  if (!open_.empty() && open_.back().node.value.is_object() && !open_.back().key) {
    return make_error("a mapping key that is not a scalar");
  }
  Open next;
  next.node.value = mapping ? json::Value::object() : json::Value::array();
  if (anchor != nullptr) next.anchor = anchor;
  open_.push_back(std::move(next));
  return {};
}

Result<void> Builder::close() {
  Open done = std::move(open_.back());
  open_.pop_back();
  return add(std::move(done.node), done.anchor.empty() ? nullptr : done.anchor.c_str(), false, {});
}

Result<void> Builder::alias(const char* anchor) {
  auto it = anchors_.find(anchor);
  if (it == anchors_.end()) {
    return make_error("the alias *" + std::string(anchor) + " names no complete anchored node");
  }
  copied_ += it->second.nodes;
  if (copied_ > kMaxCopiedNodes) return make_error("anchors and aliases copy too many nodes");
  const bool scalar = !it->second.value.is_structured();
  std::string text;
  if (scalar)
    text = it->second.value.is_string() ? it->second.value.get<std::string>()
                                        : json::to_compact(it->second.value);
  return add(it->second, nullptr, scalar, text);
}

// One event applied to the builder. `documents` counts the documents.
Result<void> apply(Builder& builder, const yaml_event_t& event, int& documents) {
  switch (event.type) {
    case YAML_DOCUMENT_START_EVENT:
      if (++documents > 1) return make_error("more than one YAML document");
      return {};
    case YAML_MAPPING_START_EVENT:
      return builder.open(true, reinterpret_cast<const char*>(event.data.mapping_start.anchor));
    case YAML_SEQUENCE_START_EVENT:
      return builder.open(false, reinterpret_cast<const char*>(event.data.sequence_start.anchor));
    case YAML_MAPPING_END_EVENT:
    case YAML_SEQUENCE_END_EVENT: return builder.close();
    case YAML_ALIAS_EVENT:
      return builder.alias(reinterpret_cast<const char*>(event.data.alias.anchor));
    case YAML_SCALAR_EVENT: {
      auto value = scalar_value(event);
      if (!value) return std::move(value).error();
      std::string_view text(reinterpret_cast<const char*>(event.data.scalar.value),
                            event.data.scalar.length);
      return builder.add(Node{std::move(*value), 1},
                         reinterpret_cast<const char*>(event.data.scalar.anchor), true, text);
    }
    default: return {};
  }
}

}  // namespace

Result<json::Value> parse(std::string_view text) {
  struct Parser {
    yaml_parser_t parser;
    Parser() {
      if (yaml_parser_initialize(&parser) == 0) throw std::bad_alloc();
    }
    ~Parser() { yaml_parser_delete(&parser); }
  } p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  Builder builder;
  int documents = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&p.parser, &event) == 0) {
      if (p.parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
      return parser_error(p.parser);
    }
    struct Done {
      yaml_event_t& e;
      ~Done() { yaml_event_delete(&e); }
    } done{event};
    if (event.type == YAML_STREAM_END_EVENT) break;
    if (auto applied = apply(builder, event, documents); !applied) {
      return make_error(std::move(applied).error().message + at_mark(event.start_mark));
    }
  }
  return builder.take();
}

}  // namespace veltrane::yaml
