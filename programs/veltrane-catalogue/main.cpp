// The veltrane-catalogue executable: a command for people that lists, shows,
// adds, removes and checks the records of api.json, the catalogue of the
// servers installed with it (in the directory that home::find gives them
// too: VELTRANE_HOME, beside the executable or the data home), or the one in
// --dir DIR, and imports records from API descriptions (import_command.h, in
// the library that only this executable links).
//
// It is a client of the store itself (api_store, store_file, snapshot): a
// change takes the lock that every server takes, applies to the file's
// current content and replaces the file atomically, so running servers pick
// it up and announce it (notifications/tools/list_changed). Records to add
// are checked exactly as add_or_update_api checks its arguments
// (json::decode_record<Api>, then mcp_tools::storing_refusal, which applies
// VELTRANE_ALLOWED_ORIGINS when the command's environment sets it and the
// header names that credentials.json beside api.json binds), with the same
// messages, and a record that gives a field twice is refused as loading
// refuses it. The log output is never installed: the store's INFO lines would
// only clutter the output, and `check` prints the WARN texts itself; the
// other commands print the WARNs about VELTRANE_ALLOWED_ORIGINS on standard
// error ("veltrane-catalogue: WARN TEXT"). A run that makes the data-home
// directory names it there ("veltrane-catalogue: INFO catalogue directory:
// ...").
//
// Output: results on standard output; a refusal as one line
// "veltrane-catalogue: REASON" on standard error. Exit status: 0 done, 1
// refused (the file is left as it was; for `check`, also records that
// cannot be called), 2 usage error. The commands read a
// missing api.json as an empty catalogue; only `add` creates it, as a
// server does at its first start.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/allowed_origins.h"
#include "access/credentials.h"
#include "common/fd_io.h"
#include "common/result.h"
#include "common/text.h"
#include "home/directory.h"
#include "home/file.h"
#include "http/origin.h"
#include "http/url.h"
#include "import/import_command.h"
#include "json/json.h"
#include "json/record.h"
#include "record/api.h"
#include "store/api_store.h"
#include "store/record_block.h"
#include "store/store_file.h"
#include "tools/discovery.h"
#include "tools/mcp_tools.h"
#include "tools/record_check.h"

namespace veltrane {
namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    R"(Usage: veltrane-catalogue [--dir DIR] COMMAND [ARGUMENT...]

Acts on the MCP server's catalogue: api.json in $VELTRANE_HOME, else beside
this executable when it is there or the directory is writable, else in
$XDG_DATA_HOME/veltrane (~/.local/share/veltrane); or in DIR with --dir
(`path` prints which). Changes take the same lock as running servers, which
pick them up and tell their clients.

Commands:
  list [FILTER]  one line per record: name, method and URL, separated by tabs;
                 with FILTER, only records whose name, description or summary
                 contains it (case-sensitive)
  show NAME      the record NAME as pretty JSON, as the file lays it out
  add FILE|-     stores the record, or the array of records, in FILE (- reads
                 standard input), checked as the add_or_update_api tool checks
                 its arguments; an array is stored whole or not at all
  remove NAME    removes the record NAME
  check          reads the environment, credentials.json (if there is one)
                 and api.json as a server does and prints what a server would
                 warn about (WARN), records whose header arguments a server
                 refuses included, and each record that cannot be called
                 (ERROR); no credential value is shown
  path           prints the file it acts on
  import FILE|URL|- [--tag TAG]... [--operation ID]... [--path PREFIX]...
         [--server URL] [--name-prefix P] [--replace] [--dry-run]
                 stores one record per operation of an OpenAPI 3.0 or 3.1 or
                 Swagger 2.0 description (JSON or YAML, a file, an http(s)
                 URL or standard input), in one change; the filters keep
                 the operations with one of the tags, operationIds or path
                 prefixes given; --server replaces the document's server,
                 --name-prefix goes before every name; a stored name is
                 replaced only with --replace; --dry-run prints the records
                 and stores nothing. The report goes to standard error
  --help         prints this text
  --version      prints the version

Exit status: 0 done, 1 refused (the reason on standard error; the file is
left as it was; for check, also an ERROR found) or, for import, nothing to
import, 2 usage error.
)";

void print(std::string_view text) { (void)write_all(1, text); }

int refuse(std::string_view reason) {
  (void)write_all(2, "veltrane-catalogue: " + std::string(reason) + "\n");
  return kRefused;
}

int usage_error(std::string_view reason) {
  (void)write_all(
      2, "veltrane-catalogue: " + std::string(reason) + "\nTry 'veltrane-catalogue --help'.\n");
  return kUsageError;
}

// ------------------------------------------------------------- the store

// The catalogue a command acts on: where it is and how to load it.
struct Target {
  std::optional<std::string> dir;  // --dir, or home::find's rule
  std::string directory;           // that directory, located
  store_file::Location where;

  // credentials.json beside api.json.
  std::string credentials_path() const { return home::path_in(directory, credentials::kFileName); }

  // An error text about the file: it names the file.
  std::string about(std::string_view message) const {
    return where.link + ": " + std::string(message);
  }
  // Loads api.json into the store (creating it as "[]" when missing). The
  // entries of the tool list are never shown here: none are rendered.
  Result<void> open() const {
    auto loaded = api_store::init(
        {[](const ApiText&, std::string&, std::string&) {}, [](std::string_view) {}}, dir);
    if (!loaded) return make_error(about(loaded.error().message));
    return {};
  }
  bool missing() const {
    struct stat st {};
    return ::stat(where.link.c_str(), &st) != 0 && errno == ENOENT;
  }
};

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// A field of a `list` line: as it is, unless it holds a control character
// or starts with a double quote; then as a JSON string.
void append_field(std::string& line, std::string_view text) {
  bool plain = !text.starts_with('"');
  for (char c : text) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  line += plain ? std::string(text) : json_string(text);
}

// ------------------------------------------------------------- credentials

// The entries of credentials.json beside api.json, for the header names they
// bind: every entry, its variables set or not here (a server that a host
// starts sees the host's environment, not this shell's). None when the file
// is missing or invalid (`check` reports that).
std::vector<credentials::Entry> bound_entries(const Target& c) {
  auto content = home::read(c.credentials_path());
  if (!content) return {};
  auto every_variable_set = [](const std::string&) { return std::optional<std::string>(""); };
  auto parsed = credentials::parse(std::string_view(content->text), every_variable_set);
  if (!parsed) return {};
  return std::move(parsed->entries);
}

// The entry of `entries` for the origin of `url`, null when none.
const http::OriginBound* entry_for(const std::vector<credentials::Entry>& entries,
                                   std::string_view url) {
  std::optional<http::Url> parsed = http::parse_url(url);
  if (!parsed) return nullptr;
  for (const credentials::Entry& entry : entries) {
    if (http::is_at(entry.origin, *parsed)) return &entry;
  }
  return nullptr;
}

// ------------------------------------------------------------- records in

// The records of a text read again, one after another, as loading reads
// them: the value that json::parse made keeps the last of a key given twice,
// where loading refuses the record ("duplicate field `url` at line L column
// C").
class RepeatedFields {
 public:
  RepeatedFields(std::string_view text, bool array) : text_(text), array_(array) {
    if (array_) list_.start(text_);
  }
  // The fault of the next record, or nothing.
  std::optional<std::string> next() {
    if (!array_) {
      if (!single_.decode(text_, record_)) return single_.error();
      return std::nullopt;
    }
    if (!list_.advance()) return list_.ok() ? std::nullopt : std::optional(list_.error());
    if (!list_.read(record_)) return list_.error();
    return std::nullopt;
  }

 private:
  std::string_view text_;
  bool array_;
  Api record_;
  json::RecordDecoder<Api> single_;
  json::RecordListDecoder<Api> list_;
};

// The records of `text`: one record (a JSON object) or an array of them,
// each decoded and checked as add_or_update_api decodes and checks its
// arguments with the credentials `entries`, and refused when it gives a
// field twice. Error: the first fault, prefixed "record N: " in an array.
Result<std::vector<Api>> records_in(std::string_view text,
                                    const std::vector<credentials::Entry>& entries) {
  auto value = json::parse(text);
  if (!value) return std::move(value).error();
  std::vector<const json::Value*> items;
  if (value->is_array()) {
    for (const json::Value& item : *value) items.push_back(&item);
  } else {
    items.push_back(&*value);
  }
  std::vector<Api> records;
  records.reserve(items.size());
  RepeatedFields repeated(text, value->is_array());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string where = value->is_array() ? "record " + std::to_string(i + 1) + ": " : "";
    auto api = json::decode_record<Api>(*items[i]);
    if (!api) return make_error(where + api.error().message);
    if (std::optional<std::string> fault = repeated.next()) return make_error(where + *fault);
    if (std::optional<std::string> refusal =
            mcp_tools::storing_refusal(*api, entry_for(entries, api->url))) {
      return make_error(where + *refusal);
    }
    records.push_back(std::move(*api));
  }
  return records;
}

// ------------------------------------------------------------- commands

int list(const Target& c, const std::vector<std::string>& args) {
  if (c.missing()) return kDone;
  if (auto opened = c.open(); !opened) return refuse(opened.error().message);
  std::string out;
  for (const Api& api : api_store::query_page(args.empty() ? "" : args[0], 0, UINT64_MAX).records) {
    append_field(out, api.name);
    out += '\t';
    append_field(out, api.method);
    out += '\t';
    append_field(out, api.url);
    out += '\n';
  }
  print(out);
  return kDone;
}

// The record `name` of the loaded catalogue. Error: why there is none.
Result<Api> stored_record(const Target& c, const std::string& name) {
  const std::string none = "no record named " + json_string(name);
  if (c.missing()) return make_error(none);
  if (auto opened = c.open(); !opened) return std::move(opened).error();
  std::optional<Api> api = api_store::get_api(name);
  if (!api) return make_error(none);
  return std::move(*api);
}

int show(const Target& c, const std::vector<std::string>& args) {
  auto api = stored_record(c, args[0]);
  if (!api) return refuse(api.error().message);
  print(store::record_text(*api) + "\n");
  return kDone;
}

int add(const Target& c, const std::vector<std::string>& args) {
  const std::string& file = args[0];
  const std::string input = file == "-" ? "standard input" : file;
  auto text = read_whole_file(file);
  if (!text) return refuse(input + ": " + text.error().message);
  auto records = records_in(*text, bound_entries(c));
  if (!records) return refuse(input + ": " + records.error().message);
  if (records->empty()) return kDone;
  std::string names;
  for (const Api& api : *records) names += "stored " + json_string(api.name) + "\n";
  if (auto opened = c.open(); !opened) return refuse(opened.error().message);
  if (auto stored = api_store::add_apis(std::move(*records)); !stored) {
    return refuse(c.about(stored.error().message));
  }
  print(names);
  return kDone;
}

int remove(const Target& c, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  if (auto api = stored_record(c, name); !api) return refuse(api.error().message);
  if (auto removed = api_store::delete_api(name); !removed) {
    return refuse(c.about(removed.error().message));
  }
  print("removed " + json_string(name) + "\n");
  return kDone;
}

std::string counted(size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// api.json as a server loads it: refused when it would not start; its
// records counted, then each record's findings (record_check.h) with the
// credentials that credentials.json binds at its origin: the WARN lines a
// server would write at start-up among them. `uncallable` counts the records
// with an ERROR.
int check_store(const Target& c, std::string& out, size_t& uncallable) {
  if (c.missing()) {
    out += c.where.link + ": missing; a server creates it as [] at its first start\n";
    return kDone;
  }
  if (auto opened = c.open(); !opened) return refuse(opened.error().message);
  std::vector<Api> records = api_store::query_page("", 0, UINT64_MAX).records;
  const std::vector<credentials::Entry> entries = bound_entries(c);
  std::string lines;
  for (const Api& api : records) {
    bool error = false;
    for (const record_check::Finding& finding :
         record_check::findings(api, entry_for(entries, api.url))) {
      error = error || finding.level == record_check::Level::kError;
      lines += record_check::line_of(finding) + "\n";
    }
    uncallable += error ? 1 : 0;
  }
  if (auto too_many = discovery::long_list_warning_of(records)) lines += "WARN " + *too_many + "\n";
  out += c.where.link + ": " + counted(records.size(), "record") + "\n" + lines;
  return kDone;
}

// The WARN lines a server writes about its environment at start-up, in the
// order it reads the variables.
void check_environment(std::string& out) {
  if (std::optional<std::string> warning =
          mcp_tools::management_tools_warning(std::getenv("VELTRANE_MANAGEMENT_TOOLS"))) {
    out += "WARN " + *warning + "\n";
  }
  if (auto warning = discovery::tools_warning(std::getenv("VELTRANE_TOOLS"))) {
    out += "WARN " + *warning + "\n";
  }
  for (const std::string& warning : allowed_origins::warnings()) out += "WARN " + warning + "\n";
}

// credentials.json beside api.json, as a server loads it: refused when a
// server would not start; the origins it would use counted and each WARN
// line of its load. Never shows a value.
int check_credentials(const Target& c, std::string& out) {
  const std::string path = c.credentials_path();
  auto checked = credentials::check_file(path);
  if (!checked) return refuse(path + ": " + checked.error().message);
  if (!*checked) return kDone;  // optional
  out += path + ": " + credentials::in_use_text((*checked)->in_use) + "\n";
  for (const std::string& warning : (*checked)->warnings) out += "WARN " + warning + "\n";
  return kDone;
}

int check(const Target& c, const std::vector<std::string>&) {
  // What a server reads at start-up, in the order it reads it.
  std::string out;
  check_environment(out);
  size_t uncallable = 0;
  int status = check_credentials(c, out);
  if (status == kDone) status = check_store(c, out, uncallable);
  print(out);
  if (status == kDone && uncallable > 0) {
    return refuse(counted(uncallable, "record") + " cannot be called: see the ERROR lines");
  }
  return status;
}

int path(const Target& c, const std::vector<std::string>&) {
  print(c.where.path + "\n");
  return kDone;
}

int import(const Target& c, const std::vector<std::string>& args) {
  auto options = importer::parse_options(args);
  if (!options) return usage_error(options.error().message);
  // Records pass the rule of `add`, with the credentials beside api.json.
  auto refusal = [entries = bound_entries(c)](const Api& api) {
    return mcp_tools::storing_refusal(api, entry_for(entries, api.url));
  };
  auto outcome = importer::run(
      *options, {[&c] { return c.missing(); }, [&c] { return c.open(); },
                 [&c](std::string_view message) { return c.about(message); }, refusal});
  if (!outcome) return refuse(outcome.error().message);
  print(outcome->out);
  (void)write_all(2, outcome->report);
  return outcome->imported ? kDone : kRefused;
}

struct Command {
  std::string_view name;
  size_t min_args;
  size_t max_args;
  int (*run)(const Target&, const std::vector<std::string>&);
  // Reports the warnings of its environment itself.
  bool reports_environment = false;
  bool own_options = false;  // its options pass to it among its arguments
};

// clang-format off
constexpr Command kCommands[] = {
    {"list", 0, 1, list},     {"show", 1, 1, show},         {"add", 1, 1, add},
    {"remove", 1, 1, remove}, {"check", 0, 0, check, true}, {"path", 0, 0, path},
    {"import", 0, SIZE_MAX, import, false, true},
};
// clang-format on

// The command named `name`, null when there is none.
const Command* find_command(std::string_view name) {
  for (const Command& known : kCommands) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// Whether the command named `name` takes options of its own.
bool takes_own_options(std::string_view name) {
  const Command* command = find_command(name);
  return command != nullptr && command->own_options;
}

// ------------------------------------------------------------- arguments

struct Invocation {
  bool help = false;
  bool version = false;
  std::optional<std::string> dir;
  std::vector<std::string> words;  // the command and its arguments
};

// Options may stand anywhere before "--"; "-" alone is an argument. After
// the name of a command that takes options of its own, the options that
// are not these (and "--") pass to it among its arguments.
Result<Invocation> parse_arguments(int argc, char** argv) {
  Invocation invocation;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const bool passes = !invocation.words.empty() && takes_own_options(invocation.words[0]);
    if (!options || arg == "-" || !arg.starts_with('-')) {
      invocation.words.emplace_back(arg);
    } else if (arg == "--") {
      options = false;
      if (passes) invocation.words.emplace_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      invocation.help = true;
    } else if (arg == "--version") {
      invocation.version = true;
    } else if (arg == "--dir") {
      if (i + 1 == argc) return make_error("--dir needs a directory");
      invocation.dir = argv[++i];
    } else if (arg.starts_with("--dir=")) {
      invocation.dir = std::string(arg.substr(6));
    } else if (passes) {
      invocation.words.emplace_back(arg);
    } else {
      return make_error("unknown option " + std::string(arg));
    }
  }
  return invocation;
}

int run(int argc, char** argv) {
  auto invocation = parse_arguments(argc, argv);
  if (!invocation) return usage_error(invocation.error().message);
  if (invocation->help) {
    print(kUsage);
    return kDone;
  }
  if (invocation->version) {
    print("veltrane-catalogue " VELTRANE_VERSION "\n");
    return kDone;
  }
  std::vector<std::string>& words = invocation->words;
  if (words.empty()) return usage_error("no command given");
  const Command* command = find_command(words[0]);
  if (command == nullptr) return usage_error("unknown command " + json_string(words[0]));
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (args.size() < command->min_args || args.size() > command->max_args) {
    return usage_error("wrong number of arguments for " + std::string(command->name));
  }
  allowed_origins::init();  // its WARN lines are printed here: no log output
  if (!command->reports_environment) {
    for (const std::string& warning : allowed_origins::warnings()) {
      (void)write_all(2, "veltrane-catalogue: WARN " + warning + "\n");
    }
  }
  Target c;
  c.dir = invocation->dir;
  auto located = home::find(c.dir);
  if (!located) return refuse((c.dir ? *c.dir + ": " : "") + located.error().message);
  if (located->created) (void)write_all(2, "veltrane-catalogue: INFO " + located->notice + "\n");
  auto where = store_file::locate(located->dir);
  if (!where) return refuse((c.dir ? *c.dir + ": " : "") + where.error().message);
  c.directory = std::move(located->dir);
  c.where = std::move(*where);
  return command->run(c, args);
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
  try {
    return veltrane::run(argc, argv);
  } catch (const std::bad_alloc&) {
    return veltrane::refuse("out of memory");
  } catch (const std::exception& e) {
    return veltrane::refuse(e.what());
  }
}
