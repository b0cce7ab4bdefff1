#include "import/openapi.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "import/arguments.h"
#include "import/members.h"
#include "import/references.h"
#include "import/tool_names.h"

namespace veltrane::openapi {
namespace {

constexpr std::string_view kMethods[] = {"get",     "put",  "post",  "delete",
                                         "options", "head", "patch", "trace"};

std::string trimmed(std::string text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// Whether the version member names a version this importer reads: Swagger
// "2.0", OpenAPI "3.0.x" or "3.1.x" (a YAML number such as 3.0 too).
// Error: why the document is refused.
Result<bool> is_swagger2(const json::Value& document) {
  if (!document.is_object())
    return make_error("not an OpenAPI or Swagger document (not an object)");
  if (auto swagger = document.find("swagger"); swagger != document.end()) {
    const std::string version = scalar_text(*swagger);
    if (version == "2.0" || version == "2") return true;
    return make_error("Swagger " + version + " is not supported (Swagger 2.0 is)");
  }
  auto openapi = document.find("openapi");
  if (openapi == document.end()) {
    return make_error("not an OpenAPI or Swagger document (no \"openapi\" or \"swagger\" member)");
  }
  const std::string version = scalar_text(*openapi);
  for (std::string_view known : {"3.0", "3.1"}) {
    if (version == known || version.starts_with(std::string(known) + ".")) return false;
  }
  return make_error("OpenAPI " + version + " is not supported (3.0 and 3.1 are)");
}

bool any_in(const json::Value& list, const std::vector<std::string>& wanted) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const json::Value& item) {
    return item.is_string() && std::find(wanted.begin(), wanted.end(),
                                         item.get_ref<const std::string&>()) != wanted.end();
  });
}

// The filters and which of their values matched an operation.
class Selection {
 public:
  explicit Selection(const Filters& filters) : filters_(filters) {
    tags_.resize(filters.tags.size());
    ids_.resize(filters.operation_ids.size());
    prefixes_.resize(filters.path_prefixes.size());
  }

  bool takes(std::string_view path, const json::Value& operation) {
    const bool tag = filters_.tags.empty() ||
                     (operation.contains("tags") && any_in(operation["tags"], filters_.tags));
    const std::string id = std::string(string_member(operation, "operationId"));
    const bool by_id = filters_.operation_ids.empty() ||
                       std::find(filters_.operation_ids.begin(), filters_.operation_ids.end(),
                                 id) != filters_.operation_ids.end();
    const bool by_path = filters_.path_prefixes.empty() ||
                         std::any_of(filters_.path_prefixes.begin(), filters_.path_prefixes.end(),
                                     [&](const std::string& p) { return path.starts_with(p); });
    if (!(tag && by_id && by_path)) return false;
    mark(filters_.tags, tags_,
         [&](const std::string& t) { return any_in(operation.value("tags", json::Value()), {t}); });
    mark(filters_.operation_ids, ids_, [&](const std::string& i) { return i == id; });
    mark(filters_.path_prefixes, prefixes_,
         [&](const std::string& p) { return path.starts_with(p); });
    return true;
  }

  std::vector<std::string> unmatched() const {
    std::vector<std::string> out;
    add_unmatched(out, "--tag ", filters_.tags, tags_);
    add_unmatched(out, "--operation ", filters_.operation_ids, ids_);
    add_unmatched(out, "--path ", filters_.path_prefixes, prefixes_);
    return out;
  }

 private:
  template <class Matches>
  static void mark(const std::vector<std::string>& values, std::vector<bool>& seen,
                   Matches&& matches) {
    for (size_t i = 0; i < values.size(); ++i) seen[i] = seen[i] || matches(values[i]);
  }
  static void add_unmatched(std::vector<std::string>& out, std::string_view option,
                            const std::vector<std::string>& values, const std::vector<bool>& seen) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!seen[i]) out.push_back(std::string(option) + values[i]);
    }
  }

  const Filters& filters_;
  std::vector<bool> tags_, ids_, prefixes_;
};

std::string description_of(const json::Value& operation, const Operation& from) {
  const std::string summary = trimmed(std::string(string_member(operation, "summary")));
  const std::string details = trimmed(std::string(string_member(operation, "description")));
  std::string text = summary;
  if (!details.empty() && details != summary) text += (text.empty() ? "" : "\n\n") + details;
  if (text.empty()) text = from.method + " " + from.path;
  if (operation.contains("deprecated") && operation["deprecated"] == true) {
    text.insert(0, "Deprecated. ");
  }
  return text;
}

// The names of the security schemes in a list of requirements.
std::optional<std::vector<std::string>> scheme_names(const json::Value& requirements) {
  if (!requirements.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const json::Value& requirement : requirements) {
    if (!requirement.is_object()) continue;
    for (const auto& [name, scopes] : requirement.items()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// What the whole document gives every operation.
struct Context {
  const json::Value& document;
  const References& refs;
  const Settings& settings;
  ServerSettings servers;
  bool swagger2 = false;
  std::string summary_head;  // "imported from TITLE VERSION: "
  NodeBudget budget;
};

// The record of one operation, its name left empty. Error: why it is
// skipped.
Result<Record> record_of(Context& c, const OperationSite& site, Operation from) {
  auto server = server_url(c.document, site.path_item, site.operation, c.servers);
  if (!server) return std::move(server).error();
  auto arguments = arguments_of(c.refs, site, c.budget);
  if (!arguments) return std::move(arguments).error();
  Record record;
  record.api.description = description_of(site.operation, from);
  record.api.url = *server + std::string(site.path);
  record.api.summary = c.summary_head + from.method + " " + from.path;
  record.api.method = from.method;
  record.api.request_param = std::move(arguments->request_param);
  record.api.schema = std::move(arguments->schema);
  if (site.operation.contains("security")) {
    record.security = scheme_names(site.operation["security"]);
  } else if (c.document.contains("security")) {
    record.security = scheme_names(c.document["security"]);
  }
  record.notes = std::move(arguments->notes);
  record.from = std::move(from);
  return record;
}

// The operations of one path item, imported or skipped into `out`.
void import_path(Context& c, const std::string& path, const json::Value& item, Selection& selection,
                 ToolNames& names, Imported& out) {
  auto followed = c.refs.follow(item);
  if (!followed || !(*followed)->is_object()) {
    out.skipped.push_back({Operation{"*", path, ""},
                           followed ? "its path item is not an object" : followed.error().message});
    return;
  }
  const json::Value& path_item = **followed;
  for (std::string_view method : kMethods) {
    if (c.swagger2 && method == "trace") continue;
    auto it = path_item.find(method);
    if (it == path_item.end()) continue;
    const json::Value& operation = *it;
    Operation from{ascii_upper(method), path, std::string(string_member(operation, "operationId"))};
    if (!operation.is_object()) {
      out.skipped.push_back({std::move(from), "the operation is not an object"});
      continue;
    }
    if (!selection.takes(path, operation)) continue;
    const json::Value* consumes = operation.contains("consumes")    ? &operation["consumes"]
                                  : c.document.contains("consumes") ? &c.document["consumes"]
                                                                    : nullptr;
    OperationSite site{path, method, path_item, operation, c.swagger2, consumes};
    auto record = record_of(c, site, from);
    if (!record) {
      out.skipped.push_back({std::move(from), std::move(record).error().message});
      continue;
    }
    record->api.name = names.name_for(from.operation_id, method, path);
    out.records.push_back(std::move(*record));
  }
}

}  // namespace

std::string Operation::text() const {
  std::string out = method + " " + path;
  if (!operation_id.empty()) out += " (" + operation_id + ")";
  return out;
}

Result<Imported> import_document(const json::Value& document, const Settings& settings) {
  auto swagger2 = is_swagger2(document);
  if (!swagger2) return std::move(swagger2).error();
  auto paths = document.find("paths");
  if (paths == document.end() || !paths->is_object()) {
    return make_error("the document has no \"paths\" object");
  }
  const References refs(document);
  Context c{document,  refs, settings,    {*swagger2, settings.server, settings.document_url},
            *swagger2, "",   NodeBudget()};
  const json::Value info = document.contains("info") ? document["info"] : json::Value();
  const std::string version = info.contains("version") ? scalar_text(info["version"]) : "";
  const std::string api = trimmed(std::string(string_member(info, "title")) + " " + version);
  c.summary_head = api.empty() ? "imported: " : "imported from " + api + ": ";
  Selection selection(settings.filters);
  ToolNames names(settings.name_prefix);
  Imported out;
  for (const auto& [path, item] : paths->items()) {
    if (!path.starts_with('/')) continue;  // "x-" extensions
    import_path(c, path, item, selection, names, out);
  }
  out.unmatched = selection.unmatched();
  return out;
}

}  // namespace veltrane::openapi
