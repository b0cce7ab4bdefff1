// openapi: an API description (OpenAPI 3.0 or 3.1, or Swagger 2.0, as a
// JSON value) as catalogue records, one per operation.
//
// The operations are taken path by path (in the order of the paths' text),
// and within a path in the order get, put, post, delete, options, head,
// patch, trace; those that the filters leave out are passed over. Each
// becomes a record:
//   name         tool_names.h, from the operationId or the method and path;
//   description  the operation's summary, then its description (a blank
//                line between), "Deprecated. " before it when the operation
//                is; the method and path when it has neither;
//   url          the server (servers.h) followed by the path, placeholders
//                and all;
//   summary      "imported from TITLE VERSION: METHOD PATH" ("imported:
//                METHOD PATH" without either);
//   method       the method in upper case;
//   requestParam and schema: arguments.h.
// An operation that a record cannot express is skipped with its reason.
//
// Error (the document is refused): not an object, neither an "openapi"
// member of version 3.0 or 3.1 nor a "swagger" member "2.0", or no "paths"
// object. Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "import/servers.h"
#include "json/json.h"
#include "record/api.h"

namespace veltrane::openapi {

// Which operations to import; an empty list leaves that kind open, and an
// operation must pass every kind given.
struct Filters {
  std::vector<std::string> tags;           // tagged with one of them
  std::vector<std::string> operation_ids;  // whose operationId is one of them
  std::vector<std::string> path_prefixes;  // whose path starts with one of them
};

struct Settings {
  Filters filters;
  std::optional<std::string> server;        // --server: every operation's server
  std::optional<std::string> document_url;  // where the document came from
  std::string name_prefix;                  // before every tool name (tool_names.h)
};

// An operation of the document, for messages.
struct Operation {
  std::string method;  // upper case
  std::string path;
  std::string operation_id;  // "" when it has none

  // "GET /pets/{petId} (getPet)", or without " (…)" when it has no id.
  std::string text() const;
};

struct Record {
  Api api;
  Operation from;
  // The security schemes the operation may use (the names of its own
  // `security` requirements, else the document's); nothing when neither
  // states any.
  std::optional<std::vector<std::string>> security;
  // What making it cut or left out ("the recursive $ref #/Y is cut to {}").
  std::vector<std::string> notes;
};

struct Skipped {
  Operation operation;
  std::string reason;
};

struct Imported {
  std::vector<Record> records;
  std::vector<Skipped> skipped;
  std::vector<std::string> unmatched;  // filters that matched no operation: "--tag pets"
};

Result<Imported> import_document(const json::Value& document, const Settings& settings);

}  // namespace veltrane::openapi
