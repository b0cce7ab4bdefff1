#include "import/schemas.h"

#include <algorithm>
#include <utility>

namespace veltrane::openapi {
namespace {

// How many $refs may be expanding inside one another: a chain of references
// that nest no deeper still ends.
constexpr std::size_t kMaxExpanding = 256;

// What a member of a schema object holds, by its key.
enum class Member { kSchema, kSchemaMap, kSchemaList, kSchemaOrList, kDropped, kCopied };

constexpr std::pair<std::string_view, Member> kMembers[] = {
    {"properties", Member::kSchemaMap},
    {"patternProperties", Member::kSchemaMap},
    {"dependentSchemas", Member::kSchemaMap},
    {"allOf", Member::kSchemaList},
    {"anyOf", Member::kSchemaList},
    {"oneOf", Member::kSchemaList},
    {"prefixItems", Member::kSchemaList},
    {"items", Member::kSchemaOrList},
    {"additionalProperties", Member::kSchema},
    {"additionalItems", Member::kSchema},
    {"unevaluatedProperties", Member::kSchema},
    {"unevaluatedItems", Member::kSchema},
    {"propertyNames", Member::kSchema},
    {"contains", Member::kSchema},
    {"contentSchema", Member::kSchema},
    {"not", Member::kSchema},
    {"if", Member::kSchema},
    {"then", Member::kSchema},
    {"else", Member::kSchema},
    {"nullable", Member::kDropped},
    {"example", Member::kDropped},
    {"xml", Member::kDropped},
    {"externalDocs", Member::kDropped},
    {"discriminator", Member::kDropped},
    {"$id", Member::kDropped},
    {"$schema", Member::kDropped},
    {"$anchor", Member::kDropped},
    {"$dynamicAnchor", Member::kDropped},
    {"$dynamicRef", Member::kDropped},
    {"$defs", Member::kDropped},
    {"definitions", Member::kDropped},
};

Member member_of(std::string_view key) {
  if (key.starts_with("x-")) return Member::kDropped;
  for (const auto& [name, member] : kMembers) {
    if (name == key) return member;
  }
  return Member::kCopied;
}

const json::Value kDiscarded(json::Value::value_t::discarded);

constexpr std::string_view kTooDeep =
    "a schema nested deeper than a stored record can hold is cut to {}";

// OpenAPI 3.0's `nullable: true` of `schema`, written into `out` as JSON
// Schema says it: a single type gains "null".
void apply_nullable(const json::Value& schema, json::Value& out) {
  auto nullable = schema.find("nullable");
  if (nullable == schema.end() || *nullable != true) return;
  auto type = out.find("type");
  if (type != out.end() && type->is_string() && *type != "null") {
    *type = json::Value::array({*type, "null"});
  }
}

}  // namespace

std::size_t node_count(const json::Value& value) {
  std::size_t nodes = 1;
  if (value.is_structured()) {
    for (const json::Value& item : value) nodes += node_count(item);
  }
  return nodes;
}

int depth_of(const json::Value& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const json::Value& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

Result<void> SchemaInliner::count(std::size_t nodes) {
  nodes_ += nodes;
  if (nodes_ > kMaxSchemaNodes) {
    return make_error("its schemas expand to more than " + std::to_string(kMaxSchemaNodes) +
                      " nodes");
  }
  if (nodes_ > budget_.left) {
    return make_error("the imported schemas expand to more than " +
                      std::to_string(kMaxImportNodes) + " nodes in all");
  }
  return {};
}

void SchemaInliner::note(std::string text) {
  if (std::find(notes_.begin(), notes_.end(), text) == notes_.end())
    notes_.push_back(std::move(text));
}

Result<json::Value> SchemaInliner::inline_schema(const json::Value& schema, int depth) {
  if (!schema.is_object()) {
    // A boolean schema, or a malformed one: kept as it stands.
    if (depth_of(schema) > depth) {
      note(std::string(kTooDeep));
      return json::Value::object();
    }
    if (auto counted = count(node_count(schema)); !counted) return std::move(counted).error();
    return schema;
  }
  if (depth <= 0 || expanding_.size() >= kMaxExpanding) {
    note(std::string(kTooDeep));
    if (auto counted = count(1); !counted) return std::move(counted).error();
    return json::Value::object();
  }
  return inline_object(schema, depth);
}

Result<json::Value> SchemaInliner::inline_object(const json::Value& schema, int depth) {
  json::Value out = json::Value::object();
  if (std::optional<std::string_view> ref = References::ref_of(schema)) {
    auto target = inline_ref(*ref, depth);
    if (!target) return target;
    if (schema.size() == 1) return target;
    if (target->is_object()) out = std::move(*target);
  }
  for (const auto& [key, value] : schema.items()) {
    if (key == "$ref") continue;
    auto member = inline_member(key, value, depth - 1);
    if (!member) return member;
    if (!member->is_discarded()) out[key] = std::move(*member);
  }
  apply_nullable(schema, out);
  if (auto counted = count(1); !counted) return std::move(counted).error();
  return out;
}

Result<json::Value> SchemaInliner::inline_member(std::string_view key, const json::Value& value,
                                                 int depth) {
  switch (member_of(key)) {
    case Member::kDropped: return kDiscarded;
    case Member::kSchema: return inline_schema(value, depth);
    case Member::kSchemaOrList:
      if (!value.is_array()) return inline_schema(value, depth);
      return inline_each(value, depth);
    case Member::kSchemaList:
    case Member::kSchemaMap:
      if (value.is_structured() && depth > 0) return inline_each(value, depth);
      break;
    case Member::kCopied: break;
  }
  if (depth_of(value) > depth) {
    note(std::string(kTooDeep));
    return kDiscarded;
  }
  if (auto counted = count(node_count(value)); !counted) return std::move(counted).error();
  return value;
}

// A list or map of schemas, each inlined.
Result<json::Value> SchemaInliner::inline_each(const json::Value& list, int depth) {
  json::Value out = list.is_array() ? json::Value::array() : json::Value::object();
  for (const auto& [key, item] : list.items()) {
    auto inlined = inline_schema(item, depth - 1);
    if (!inlined) return inlined;
    if (out.is_array()) {
      out.push_back(std::move(*inlined));
    } else {
      out[key] = std::move(*inlined);
    }
  }
  if (auto counted = count(1); !counted) return std::move(counted).error();
  return out;
}

Result<json::Value> SchemaInliner::inline_ref(std::string_view ref, int depth) {
  if (std::find(expanding_.begin(), expanding_.end(), ref) != expanding_.end()) {
    note("the recursive $ref " + std::string(ref) + " is cut to {}");
    if (auto counted = count(1); !counted) return std::move(counted).error();
    return json::Value::object();
  }
  auto target = refs_.target(ref);
  if (!target) return std::move(target).error();
  expanding_.emplace_back(ref);
  auto out = inline_schema(**target, depth);
  expanding_.pop_back();
  return out;
}

}  // namespace veltrane::openapi
