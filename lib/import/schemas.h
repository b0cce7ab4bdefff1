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
// An inliner counts the nodes it writes: past kMaxSchemaNodes, or past what
// the whole import has left, it fails, so that a document whose references
// multiply (a DAG of shared schemas) cannot grow without end. Errors: those
// of references.h, "its schemas expand to more than 100000 nodes", or "the
// imported schemas expand to more than 2000000 nodes in all".
//
// An inliner serves one operation; it holds references to the References
// and the import's budget, which must outlive it. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "import/references.h"
#include "json/json.h"

namespace veltrane::openapi {

// The most nodes that the schemas of one operation may expand to, and those
// of all the operations of one import.
inline constexpr std::size_t kMaxSchemaNodes = 100000;
inline constexpr std::size_t kMaxImportNodes = 2000000;

// The nodes an import may still write (kMaxImportNodes at its start).
struct NodeBudget {
  std::size_t left = kMaxImportNodes;
};

class SchemaInliner {
 public:
  SchemaInliner(const References& refs, NodeBudget& budget) : refs_(refs), budget_(budget) {}
  // Its nodes leave the import's budget (for the operation it inlined for).
  void commit() { budget_.left -= nodes_; }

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
  NodeBudget& budget_;
  std::vector<std::string> expanding_;  // the $refs being inlined, outermost first
  std::vector<std::string> notes_;
  std::size_t nodes_ = 0;
};

// The number of nodes of `value` and their nesting depth (a scalar: 0).
std::size_t node_count(const json::Value& value);
int depth_of(const json::Value& value);

}  // namespace veltrane::openapi
