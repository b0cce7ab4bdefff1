// import_command: veltrane-catalogue's `import`, which makes catalogue
// records of an API description's operations (openapi.h) and stores them
// in one change.
//
//   import FILE|URL|- [--tag TAG]... [--operation ID]... [--path PREFIX]...
//          [--server URL] [--name-prefix P] [--replace] [--dry-run]
//
// The description is read as source.h reads it. Every record then passes
// the rule of every add (Catalogue::refusal, the command's
// mcp_tools::storing_refusal: the schema rule, the header arguments no
// argument may set, VELTRANE_ALLOWED_ORIGINS); one that fails it is skipped
// with the refusal. The rest is stored in one change, under the lock that servers
// take, all of it or none: a record whose name is stored already is left
// out with a reason unless --replace is given (api_store::add_new_apis
// decides under the lock, so a name that another process stores meanwhile
// is never replaced silently). With --dry-run nothing is stored: the
// records, less those whose names are stored, go to standard output as a
// JSON array in the store file's layout.
//
// The report, for standard error: "imported N operations as tools; skipped
// M", a line "skipped METHOD PATH (ID): REASON" for each skipped operation,
// a "note: " line for each thing that making a stored record cut or left
// out (a recursive schema, an argument hosts refuse), a line for each filter
// value that matched nothing, and the credentials.json entries that the
// document's security schemes call for (credential_hints.h).
//
// Single-threaded (the command's); blocks on the file, the network and the
// store's lock.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "import/openapi.h"

namespace veltrane::importer {

struct Options {
  std::string source;  // FILE, URL or "-"
  openapi::Filters filters;
  std::optional<std::string> server;
  std::string name_prefix;
  bool replace = false;
  bool dry_run = false;
};

// The options of `words` (the command's arguments, options among them in
// any order, "--" ending them; `--name=value` works as `--name value`).
// Error: the usage error's text.
Result<Options> parse_options(std::span<const std::string> words);

// The catalogue that the records go into, as the command located it, and
// the rule of every add there (why a record is refused, or nothing).
struct Catalogue {
  std::function<bool()> missing;                       // no api.json yet
  std::function<Result<void>()> open;                  // loads it (errors name the file)
  std::function<std::string(std::string_view)> about;  // an error text naming the file
  std::function<std::optional<std::string>(const Api&)> refusal;
};

struct Outcome {
  std::string out;        // for standard output
  std::string report;     // for standard error
  bool imported = false;  // records were stored (or, with --dry-run, printed)
};

// Error: why the description or the change was refused (nothing stored).
Result<Outcome> run(const Options& options, const Catalogue& catalogue);

}  // namespace veltrane::importer
