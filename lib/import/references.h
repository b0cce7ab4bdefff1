// references: the local references of one API description. A reference is
// an object whose "$ref" member is a string; a local one is "#" followed by
// a JSON pointer (RFC 6901) into the same document, written as a URI
// fragment (percent-encoded; "~1" for "/", "~0" for "~"). Nothing is ever
// fetched: a reference to another document (a file, a URL) or to an anchor
// is an error, as is one that points nowhere.
//
// Errors are the reasons an operation is skipped for:
//   "a $ref to another document (other.yaml#/X)", "a $ref that points
//   nowhere (#/components/schemas/Missing)", "a loop of $refs (#/a)".
//
// A References holds a reference to the document, which must outlive it,
// and is read-only: thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace veltrane::openapi {

class References {
 public:
  explicit References(const json::Value& document) : document_(document) {}

  const json::Value& document() const { return document_; }

  // The reference text of `node` when it is a reference object.
  static std::optional<std::string_view> ref_of(const json::Value& node);

  // The node that the reference `ref` names.
  Result<const json::Value*> target(std::string_view ref) const;

  // `node` itself when it is no reference object, else the node at the end
  // of its chain of references.
  Result<const json::Value*> follow(const json::Value& node) const;

 private:
  const json::Value& document_;
};

}  // namespace veltrane::openapi
