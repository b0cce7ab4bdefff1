// The veltrane-catalogue executable: a command for people that lists, shows,
// adds, removes and checks the records of api.json, the catalogue beside this
// executable (so beside an installed veltrane), or the one in --dir DIR.
//
// It is a client of the store itself (api_store, store_file, catalogue): a
// change takes the lock that every server takes, applies to the file's
// current content and replaces the file atomically, so running servers pick
// it up and announce it (notifications/tools/list_changed). Records to add
// are checked exactly as add_or_update_api checks its arguments
// (json::decode_record<Api>, then mcp_tools::storing_refusal, which applies
// VELTRANE_ALLOWED_ORIGINS when the command's environment sets it and the
// header names that credentials.json beside api.json binds), with the same
// messages. The log output is never installed: the store's INFO lines would
// only clutter the output, and `check` prints the WARN texts itself.
//
// Output: results on standard output; a refusal as one line
// "veltrane-catalogue: REASON" on standard error. Exit status: 0 done, 1
// refused (the file is left as it was), 2 usage error. The commands read a
// missing api.json as an empty catalogue; only `add` creates it, as a
// server does at its first start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allowed_origins.h"
#include "api.h"
#include "api_store.h"
#include "common/fd_io.h"
#include "common/result.h"
#include "common/text.h"
#include "credentials.h"
#include "header_arguments.h"
#include "http/origin.h"
#include "http/url.h"
#include "json/json.h"
#include "json/record.h"
#include "mcp_tools.h"
#include "record_block.h"
#include "store_file.h"

namespace veltrane {
namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    R"(Usage: veltrane-catalogue [--dir DIR] COMMAND [ARGUMENT]

Acts on the MCP server's catalogue: api.json beside this executable, or in
DIR with --dir. Changes take the same lock as running servers, which pick
them up and tell their clients.

Commands:
  list [FILTER]  one line per record: name, method and URL, separated by tabs;
                 with FILTER, only records whose name, description or summary
                 contains it (case-sensitive)
  show NAME      the record NAME as pretty JSON, as the file lays it out
  add FILE|-     stores the record, or the array of records, in FILE (- reads
                 standard input), checked as the add_or_update_api tool checks
                 its arguments; an array is stored whole or not at all
  remove NAME    removes the record NAME
  check          reads credentials.json (if there is one) and api.json as a
                 server loads them and prints what a server would warn about,
                 records whose header arguments a server refuses included;
                 no credential value is shown
  path           prints the file it acts on
  --help         prints this text

Exit status: 0 done, 1 refused (the reason on standard error; the file is
left as it was), 2 usage error.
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
  std::optional<std::string> dir;  // --dir, or beside the executable
  store_file::Location where;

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

// ------------------------------------------------------------- records in

// The whole content of `file` ("-": standard input).
Result<std::string> read_input(const std::string& file) {
  int fd = file == "-" ? 0 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_message(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      if (fd != 0) ::close(fd);
      return make_error(os_error_message(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (fd != 0) ::close(fd);
  return text;
}

// ------------------------------------------------------------- credentials

// The entries of credentials.json beside api.json, for the header names they
// bind: every entry, its variables set or not here (a server that a host
// starts sees the host's environment, not this shell's). None when the file
// is missing or invalid (`check` reports that).
std::vector<credentials::Entry> bound_entries(const Target& c) {
  auto content = store_file::read_path(store_file::beside(c.where, store_file::kCredentialsName));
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

// The records of `text`: one record (a JSON object) or an array of them,
// each decoded and checked as add_or_update_api decodes and checks its
// arguments, with the credentials `entries`. Error: the first fault,
// prefixed "record N: " in an array.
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
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string where = value->is_array() ? "record " + std::to_string(i + 1) + ": " : "";
    auto api = json::decode_record<Api>(*items[i]);
    if (!api) return make_error(where + api.error().message);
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
  print(catalogue::record_text(*api) + "\n");
  return kDone;
}

int add(const Target& c, const std::vector<std::string>& args) {
  const std::string& file = args[0];
  const std::string input = file == "-" ? "standard input" : file;
  auto text = read_input(file);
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

// The WARN lines of the records whose header arguments a server refuses to
// send (header_arguments.h), with the credentials `entries`.
std::string header_argument_warnings(const std::vector<Api>& records,
                                     const std::vector<credentials::Entry>& entries) {
  std::string warnings;
  for (const Api& api : records) {
    std::optional<std::string> refusal =
        header_arguments::record_refusal(api, entry_for(entries, api.url));
    if (!refusal) continue;
    warnings += "WARN api " + json_string(api.name) + ": " + *refusal +
                "; a server refuses its calls that pass it\n";
  }
  return warnings;
}

// api.json as a server loads it: refused when it would not start; its
// records counted, each WARN line a server would write at start-up, then the
// records whose header arguments a server refuses.
int check_store(const Target& c, std::string& out) {
  if (c.missing()) {
    out += c.where.link + ": missing; a server creates it as [] at its first start\n";
    return kDone;
  }
  if (auto opened = c.open(); !opened) return refuse(opened.error().message);
  std::vector<Api> records = api_store::query_page("", 0, UINT64_MAX).records;
  std::string warnings;
  for (const Api& api : records) {
    if (std::optional<std::string> warning = mcp_tools::listing_warning(api)) {
      warnings += "WARN " + *warning + "\n";
    }
  }
  warnings += header_argument_warnings(records, bound_entries(c));
  out += c.where.link + ": " + std::to_string(records.size()) +
         (records.size() == 1 ? " record\n" : " records\n") + warnings;
  return kDone;
}

// credentials.json beside api.json, as a server loads it: refused when a
// server would not start; the origins it would use counted and each WARN
// line of its load. Never shows a value.
int check_credentials(const Target& c, std::string& out) {
  const std::string path = store_file::beside(c.where, store_file::kCredentialsName);
  auto checked = credentials::check_file(path);
  if (!checked) return refuse(path + ": " + checked.error().message);
  if (!*checked) return kDone;  // optional
  out += path + ": " + credentials::in_use_text((*checked)->in_use) + "\n";
  for (const std::string& warning : (*checked)->warnings) out += "WARN " + warning + "\n";
  return kDone;
}

int check(const Target& c, const std::vector<std::string>&) {
  // Each file a server reads at start-up, in the order it reads them.
  std::string out;
  int status = check_credentials(c, out);
  if (status == kDone) status = check_store(c, out);
  print(out);
  return status;
}

int path(const Target& c, const std::vector<std::string>&) {
  print(c.where.path + "\n");
  return kDone;
}

struct Command {
  std::string_view name;
  size_t min_args;
  size_t max_args;
  int (*run)(const Target&, const std::vector<std::string>&);
};

constexpr Command kCommands[] = {
    {"list", 0, 1, list},     {"show", 1, 1, show},   {"add", 1, 1, add},
    {"remove", 1, 1, remove}, {"check", 0, 0, check}, {"path", 0, 0, path},
};

// ------------------------------------------------------------- arguments

struct Invocation {
  bool help = false;
  std::optional<std::string> dir;
  std::vector<std::string> words;  // the command and its arguments
};

// Options may stand anywhere before "--"; "-" alone is an argument.
Result<Invocation> parse_arguments(int argc, char** argv) {
  Invocation invocation;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options || arg == "-" || !arg.starts_with('-')) {
      invocation.words.emplace_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "--help" || arg == "-h") {
      invocation.help = true;
    } else if (arg == "--dir") {
      if (i + 1 == argc) return make_error("--dir needs a directory");
      invocation.dir = argv[++i];
    } else if (arg.starts_with("--dir=")) {
      invocation.dir = std::string(arg.substr(6));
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
  std::vector<std::string>& words = invocation->words;
  if (words.empty()) return usage_error("no command given");
  const Command* command = nullptr;
  for (const Command& known : kCommands) {
    if (known.name == words[0]) command = &known;
  }
  if (command == nullptr) return usage_error("unknown command " + json_string(words[0]));
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (args.size() < command->min_args || args.size() > command->max_args) {
    return usage_error("wrong number of arguments for " + std::string(command->name));
  }
  allowed_origins::init();  // its WARN lines go nowhere: no log output here
  Target c;
  c.dir = invocation->dir;
  auto where = c.dir ? store_file::locate_in(*c.dir) : store_file::locate();
  if (!where) return refuse((c.dir ? *c.dir + ": " : "") + where.error().message);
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
