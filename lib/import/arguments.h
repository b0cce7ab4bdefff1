// arguments: the arguments of one operation of an API description, as a
// record takes them: a descriptor for each (requestParam: position "path",
// "url" for the query, "header", "body" for a member of a JSON body, "form"
// for a pair of an application/x-www-form-urlencoded body) and one schema
// of type "object" naming them all.
//
// The operation's parameters are its path item's and its own (its own
// replace those of the same name and place). Each becomes one argument of
// its name; its schema is the parameter's (Swagger 2.0: built from the
// parameter's own keywords), inlined (schemas.h), with the parameter's
// description. Path parameters are required, the others as the document
// says. Header parameters named Accept, Content-Type or Authorization are
// left out, as OpenAPI says. A query or header parameter that is an array
// becomes a string of separated values where the format separates them
// (header, `explode: false`, Swagger's csv, ssv, tsv and pipes), else one
// value of its items.
//
// A request body (OpenAPI 3 `requestBody`, Swagger 2.0's `body` or
// `formData` parameters) of JSON (application/json, any +json type, */*)
// or form type (preferred in that order) that is an object becomes one
// argument per top-level property, `required` as its schema says; `allOf`
// parts are merged, and so are the object alternatives of a `oneOf` or
// `anyOf` (a property in several of them takes the anyOf of their schemas;
// required only what every one requires); readOnly properties are left out.
// A body that names no property is an empty object (nothing to route)
// unless its additionalProperties says that it takes others: then the
// operation is skipped ("a JSON body without named properties").
//
// An argument whose name hosts refuse (Claude's tools take names of
// ^[a-zA-Z0-9_.-]{1,64}$) is left out with a note, or, when it is required,
// the operation is skipped. (An argument's name is also its name on the
// wire, so it cannot be renamed.)
//
// Errors are the reasons the operation is skipped for, among them "a cookie
// parameter (session)", "a multipart/form-data body", "a request body of
// type text/plain", "a JSON body that is an array", "a JSON body without
// named properties", "two arguments named \"id\" (path and body)", "the
// path placeholder {id} has no path parameter", "an object in the query
// (filter)", "the required argument \"a[b]\" (query) has a name hosts
// refuse", and those of references.h and schemas.h.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "import/references.h"
#include "import/schemas.h"
#include "json/json.h"

namespace veltrane::openapi {

// Where an operation stands in its document.
struct OperationSite {
  std::string_view path;    // the path template, "/pets/{petId}"
  std::string_view method;  // as the path item keys it: "get", "post"...
  const json::Value& path_item;
  const json::Value& operation;
  bool swagger2 = false;
  // Swagger 2.0: the media types the operation consumes (its own `consumes`,
  // else the document's), null when neither says.
  const json::Value* consumes = nullptr;
};

struct Arguments {
  json::Value request_param = json::Value::array();  // {"name":…,"position":…} each
  json::Value schema;                                // {"type":"object",...}
  std::vector<std::string> notes;                    // what inlining cut
};

// The arguments; their schemas' nodes leave `budget` (schemas.h).
Result<Arguments> arguments_of(const References& refs, const OperationSite& site,
                               NodeBudget& budget);

}  // namespace veltrane::openapi
