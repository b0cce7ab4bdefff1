#include "import/import_command.h"

#include <algorithm>
#include <utility>

#include "import/credential_hints.h"
#include "import/servers.h"
#include "import/source.h"
#include "import/tool_names.h"
#include "store/api_store.h"
#include "store/record_block.h"

namespace veltrane::importer {
namespace {

// The options that take a value, and where it goes.
using ValueOption = void (*)(Options&, std::string);
constexpr std::pair<std::string_view, ValueOption> kValueOptions[] = {
    {"--tag", [](Options& o, std::string v) { o.filters.tags.push_back(std::move(v)); }},
    {"--operation",
     [](Options& o, std::string v) { o.filters.operation_ids.push_back(std::move(v)); }},
    {"--path", [](Options& o, std::string v) { o.filters.path_prefixes.push_back(std::move(v)); }},
    {"--server", [](Options& o, std::string v) { o.server = std::move(v); }},
    {"--name-prefix", [](Options& o, std::string v) { o.name_prefix = std::move(v); }},
};

// The checks of the values that must have a form.
Result<void> check_values(const Options& options) {
  if (options.server) {
    if (auto checked = openapi::check_server_url(*options.server); !checked) {
      return make_error("--server: " + checked.error().message);
    }
  }
  if (!openapi::is_name_prefix(options.name_prefix)) {
    return make_error("--name-prefix takes at most " + std::to_string(openapi::kMaxNamePrefix) +
                      " letters, digits, _ and -");
  }
  return {};
}

// One option at words[i] (advancing i past its value). Error: usage.
Result<void> take_option(std::span<const std::string> words, size_t& i, Options& options,
                         std::vector<std::string_view>& given) {
  std::string_view word = words[i];
  std::optional<std::string> inline_value;
  if (const size_t equals = word.find('='); equals != std::string_view::npos) {
    inline_value = std::string(word.substr(equals + 1));
    word = word.substr(0, equals);
  }
  if (word == "--replace" || word == "--dry-run") {
    if (inline_value) return make_error(std::string(word) + " takes no value");
    (word == "--replace" ? options.replace : options.dry_run) = true;
    return {};
  }
  for (const auto& [name, store] : kValueOptions) {
    if (name != word) continue;
    if (!inline_value && i + 1 == words.size())
      return make_error(std::string(name) + " needs a value");
    const bool once = name == "--server" || name == "--name-prefix";
    if (once && std::find(given.begin(), given.end(), name) != given.end()) {
      return make_error(std::string(name) + " is given twice");
    }
    given.push_back(name);
    store(options, inline_value ? std::move(*inline_value) : words[++i]);
    return {};
  }
  return make_error("unknown option " + std::string(words[i]) + " for import");
}

// ------------------------------------------------------------- the report

std::string report_of(const openapi::Imported& imported, std::string_view credentials,
                      bool dry_run) {
  std::string report = "imported " + std::to_string(imported.records.size()) +
                       " operations as tools; skipped " + std::to_string(imported.skipped.size()) +
                       "\n";
  for (const openapi::Skipped& skipped : imported.skipped) {
    report += "skipped " + skipped.operation.text() + ": " + skipped.reason + "\n";
  }
  for (const openapi::Record& record : imported.records) {
    for (const std::string& note : record.notes) {
      report += "note: " + record.from.text() + ": " + note + "\n";
    }
  }
  for (const std::string& filter : imported.unmatched) {
    report += "no operation matches " + filter + "\n";
  }
  if (!credentials.empty()) {
    report +=
        "credentials.json: the document's security schemes; add the entry of the one you use, "
        "one per origin, and set its variables in the host's env block:\n";
    report += credentials;
  }
  if (dry_run) report += "--dry-run: nothing stored\n";
  return report;
}

// Moves the records that `leave` picks to the skipped ones, with its reason.
template <class Leave>
void leave_out(openapi::Imported& imported, Leave&& leave) {
  std::vector<openapi::Record> kept;
  for (openapi::Record& record : imported.records) {
    if (std::optional<std::string> reason = leave(record)) {
      imported.skipped.push_back({std::move(record.from), std::move(*reason)});
    } else {
      kept.push_back(std::move(record));
    }
  }
  imported.records = std::move(kept);
}

std::string stored_reason(std::string_view name) {
  return "a tool named " + json::quoted(name) + " is stored already (--replace replaces it)";
}

// The records as the store file would hold them: "[\n", the blocks joined
// by ",\n", "\n]", and a line feed.
std::string records_text(const std::vector<openapi::Record>& records) {
  std::string out(store::kFileOpen);
  ApiText text;
  std::string block;
  store::ValueOffsets offsets;
  for (const openapi::Record& record : records) {
    if (&record != &records.front()) out += store::kBlockSeparator;
    to_text(record.api, text);
    store::render_block(text, block, offsets);
    out += block;
  }
  out += store::kFileClose;
  out += '\n';
  return out;
}

// Stores the records in one change (or, with --dry-run, leaves out those
// whose names are stored). Error: the store's.
Result<void> store(openapi::Imported& imported, const Options& options,
                   const Catalogue& catalogue) {
  if (options.dry_run && catalogue.missing()) return {};
  if (auto opened = catalogue.open(); !opened) return opened;
  if (options.dry_run) {
    if (!options.replace) {
      leave_out(imported, [](const openapi::Record& r) -> std::optional<std::string> {
        if (!api_store::get_api(r.api.name)) return std::nullopt;
        return stored_reason(r.api.name);
      });
    }
    return {};
  }
  std::vector<Api> apis;
  for (const openapi::Record& record : imported.records) apis.push_back(record.api);
  if (options.replace) {
    if (auto stored = api_store::add_apis(std::move(apis)); !stored) {
      return make_error(catalogue.about(stored.error().message));
    }
    return {};
  }
  auto stored = api_store::add_new_apis(std::move(apis));
  if (!stored) return make_error(catalogue.about(stored.error().message));
  leave_out(imported, [&stored](const openapi::Record& r) -> std::optional<std::string> {
    if (std::find(stored->begin(), stored->end(), r.api.name) == stored->end()) return std::nullopt;
    return stored_reason(r.api.name);
  });
  return {};
}

}  // namespace

Result<Options> parse_options(std::span<const std::string> words) {
  Options options;
  std::vector<std::string> sources;
  std::vector<std::string_view> given;
  bool ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (ended || word == "-" || !word.starts_with('-')) {
      sources.push_back(word);
    } else if (word == "--") {
      ended = true;
    } else if (auto taken = take_option(words, i, options, given); !taken) {
      return std::move(taken).error();
    }
  }
  if (sources.size() != 1) return make_error("import takes one FILE, URL or -");
  options.source = std::move(sources[0]);
  if (auto checked = check_values(options); !checked) return std::move(checked).error();
  return options;
}

Result<Outcome> run(const Options& options, const Catalogue& catalogue) {
  const std::string label = options.source == "-" ? "standard input" : options.source;
  auto source = read_source(options.source);
  if (!source) return make_error(label + ": " + source.error().message);
  auto document = parse_document(source->text);
  if (!document) return make_error(label + ": " + document.error().message);
  source->text = std::string();  // its memory back before the records are made
  openapi::Settings settings{options.filters, options.server, source->url, options.name_prefix};
  auto imported = openapi::import_document(*document, settings);
  if (!imported) return make_error(label + ": " + imported.error().message);
  leave_out(*imported, [&catalogue](const openapi::Record& r) { return catalogue.refusal(r.api); });
  Outcome outcome;
  if (!imported->records.empty()) {
    if (auto stored = store(*imported, options, catalogue); !stored)
      return std::move(stored).error();
  }
  outcome.imported = !imported->records.empty();
  if (options.dry_run && outcome.imported) outcome.out = records_text(imported->records);
  if (!options.dry_run) {
    for (const openapi::Record& r : imported->records)
      outcome.out += "stored " + json::quoted(r.api.name) + "\n";
  }
  const std::string credentials = openapi::credential_hints(*document, imported->records);
  outcome.report = report_of(*imported, credentials, options.dry_run);
  return outcome;
}

}  // namespace veltrane::importer
