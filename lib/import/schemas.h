// schemas: the schemas of an API description turned into self-contained
// JSON Schemas for a tool's inputSchema.
//
// Every local $ref is replaced by a copy of what it names, itself inlined
// the same way; members beside a $ref are kept over the target's. A $ref
// met again inside its own expansion (a recursive schema) becomes a plain
// {} with a note, as does anything nested deeper than the place allows (a
// stored record nests at most json::kMaxDepth deep). OpenAPI's own
// keywords, which are no JSON Schema, go: `nullable: true` turns a single
// `type` into [type, "null"]; `example`, `xml`, `externalDocs`,
// `discriminator` and the `x-` extensions are dropped, as are `$id`,
// `$schema`, `$anchor`, `$dynamicAnchor`, `$dynamicRef`, `$defs` and
// `definitions` inside a schema (every $ref is already inlined). Values of
// `enum`, `const`, `default` and `examples` are copied as they are.
//
// An inliner counts the nodes it writes: past its budget it fails, so that
// a document whose references multiply (a DAG of shared schemas) cannot
// grow without end. Errors: those of references.h, or "its schemas expand
// to more than N nodes".
//
// An inliner serves one operation; it holds a reference to the References,
// which must outlive it. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "import/references.h"
#include "json/json.h"

namespace veltrane::openapi {

// The most nodes that the schemas of one operation may expand to.
inline constexpr std::size_t kMaxSchemaNodes = 200000;

class SchemaInliner {
 public:
  explicit SchemaInliner(const References& refs) : refs_(refs) {}

  // A self-contained copy of `schema` that nests at most `depth` levels
  // (the schema's own object counting as one).
  Result<json::Value> inline_schema(const json::Value& schema, int depth);

  // What was cut, one line each ("the recursive $ref #/X is cut to {}").
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  Result<json::Value> inline_object(const json::Value& schema, int depth);
  Result<json::Value> inline_member(std::string_view key, const json::Value& value, int depth);
  Result<json::Value> inline_each(const json::Value& list, int depth);
  Result<json::Value> inline_ref(std::string_view ref, int depth);
  Result<void> count(std::size_t nodes);
  void note(std::string text);

  const References& refs_;
  std::vector<std::string> expanding_;  // the $refs being inlined, outermost first
  std::vector<std::string> notes_;
  std::size_t nodes_ = 0;
};

// The number of nodes of `value` and their nesting depth (a scalar: 0).
std::size_t node_count(const json::Value& value);
int depth_of(const json::Value& value);

}  // namespace veltrane::openapi
