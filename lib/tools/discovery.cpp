/*
 * Offers the stored API tools through two fixed tools, find_apis and call_api, instead of listing
 * each one, when the VELTRANE_TOOLS setting asks for it. A find_apis call is decoded, has its
 * limit checked, refreshes the store, searches the current index and answers the matches as JSON.
 * For call_api this code only unpacks the tool's name and arguments; the request itself is made
 * elsewhere. The rest prepares the tools/list replies for this mode and, for the mode that lists
 * each tool, warns when the list is longer than hosts accept.
 */
#include "tools/discovery.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/log.h"
#include "json/record.h"
#include "mcp/tool_result.h"
#include "store/api_store.h"
#include "store/search_index.h"
#include "tools/tool_search.h"

namespace veltrane::discovery {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

// Both numbers are also written out in find_apis' inputSchema and its description of `limit`, so a
// change here must be made there too.
constexpr uint64_t kDefaultLimit = 10;
constexpr uint64_t kMaxLimit = 50;

// find_apis reads this server's catalogue alone; call_api may do anything
// that a stored tool does.
constexpr std::string_view kSearchHints =
    R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false)";

// Titles, hints and schemas are raw JSON text, which is why the titles carry their own quotes. The
// output schema of find_apis requires the five members that matches_text writes, so the two must
// change together.
constexpr mcp_tools::OwnTool kTools[] = {
    {kFindApis, R"("Find API tools")", kSearchHints,
     "Searches this server's catalogue of HTTP API tools, which are not listed one by one. Call "
     "it first, with a few words of what you want to do or a tool's exact name: it answers JSON "
     "{\"matches\":[...]}, the best matches first, each with the tool's name, title, "
     "description, HTTP method and inputSchema. Then call the tool you chose with call_api, "
     "passing its name and arguments that follow its inputSchema. An empty query lists the "
     "first tools by name. The catalogue can change: search again rather than guess a name.",
     R"({"type":"object","additionalProperties":false,"required":["query"],
         "properties":{
           "query":{"type":"string","description":"Words to look for in the tools' names, titles and descriptions, or a tool's exact name; empty for the first tools by name."},
           "limit":{"type":"integer","minimum":1,"maximum":50,"default":10,"description":"At most this many matches (10 when left out)."}}})",
     R"({"type":"object","required":["matches"],
         "properties":{"matches":{"type":"array","description":"The best matches first.",
           "items":{"type":"object","required":["name","title","description","method","inputSchema"],
             "properties":{"name":{"type":"string"},"title":{"type":"string"},"description":{"type":"string"},
               "method":{"type":"string"},"inputSchema":{"type":"object"}}}}}})"},
    {kCallApi, R"("Call an API tool")", mcp_tools::kDefaultHints,
     "Calls one HTTP API tool of this server's catalogue by its name and returns the tool's "
     "result: one HTTP request, answered with its response. Find the tool and its inputSchema "
     "with find_apis first, then pass the tool's exact name as `name` and its arguments, "
     "following that inputSchema, as `arguments`.",
     R"({"type":"object","additionalProperties":false,"required":["name"],
         "properties":{
           "name":{"type":"string","description":"The tool's exact name, as find_apis gives it."},
           "arguments":{"type":"object","description":"The tool's arguments, as its inputSchema states them."}}})"},
};

// Argument of find_apis; `limit` is checked apart, so that its message
// names the range.
struct FindApisReq {
  std::string query;
  std::optional<json::Value> limit;

  static constexpr auto kLayout =
      json::make_layout<FindApisReq>("FindApisReq", json::field<&FindApisReq::query>("query"),
                                     json::field<&FindApisReq::limit>("limit"));
};

// Argument of call_api: `arguments` is taken as a tools/call takes it.
struct CallApiReq {
  std::string name;
  // Held as any JSON value, so that a wrong type gets as far as stored_call, which decides what to
  // do with it.
  std::optional<json::Value> arguments;

  static constexpr auto kLayout =
      json::make_layout<CallApiReq>("CallApiReq", json::field<&CallApiReq::name>("name"),
                                    json::field<&CallApiReq::arguments>("arguments"));
};

// The limit of a find_apis call. Error: one outside 1..kMaxLimit.
Result<uint64_t> limit_of(const std::optional<json::Value>& limit) {
  if (!limit) return kDefaultLimit;
  // Only a number held as an unsigned integer passes: 1 and 50 are taken, while 0, 51, -1, 2.5 and
  // "10" all end in the error below, which quotes the value given.
  if (limit->is_number_unsigned()) {
    const uint64_t n = limit->get<uint64_t>();
    if (n >= 1 && n <= kMaxLimit) return n;
  }
  return make_error("invalid value: `limit` must be an integer from 1 to " +
                    std::to_string(kMaxLimit) + ", got " + json::to_compact(*limit));
}

// The inputSchema's text of a tool-list entry.
std::string_view input_schema_of(std::string_view entry) {
  // Stays empty when the entry has no such member. matches_text copies the result as it is, so it
  // relies on each entry having one.
  std::string_view schema;
  json::for_each_member(entry, [&schema](std::string_view key, std::string_view value) {
    if (key == "inputSchema") schema = value;
  });
  return schema;
}

// {"matches":[…]} for `found`, in order.
std::string matches_text(const std::vector<store::Found>& found) {
  std::string text = R"({"matches":[)";
  for (const store::Found& f : found) {
    // The opening text ends in '[' and each finished match in '}', so the last character tells
    // whether a comma is due.
    if (text.back() == '}') text += ',';
    text += R"({"name":)";
    text += f.name;
    text += R"(,"title":)";
    text += f.summary;
    text += R"(,"description":)";
    text += f.description;
    text += R"(,"method":)";
    text += f.method;
    text += R"(,"inputSchema":)";
    text += input_schema_of(f.entry);
    text += '}';
  }
  text += "]}";
  return text;
}

}  // namespace

// Only the exact text "discover" turns the mode on; an unset variable or any other value means
// kEach. An ignored value is logged at each call, including those that long_list_warning_of makes.
ToolsMode tools_setting(const char* value) {
  if (value != nullptr && std::string_view(value) == "discover") return ToolsMode::kDiscover;
  if (std::optional<std::string> warning = tools_warning(value)) log_warn(kTarget, *warning);
  return ToolsMode::kEach;
}

std::optional<std::string> tools_warning(const char* value) {
  return mcp_tools::ignored_setting("VELTRANE_TOOLS", value, "discover",
                                    "offers the stored tools through find_apis and call_api");
}

// A list of exactly kHostToolLimit tools gives no warning; one more does.
std::optional<std::string> long_list_warning(uint64_t tools) {
  if (tools <= kHostToolLimit) return std::nullopt;
  return "tools/list holds " + std::to_string(tools) + " tools, more than the " +
         std::to_string(kHostToolLimit) +
         " that hosts take (VS Code refuses a request with more): set VELTRANE_TOOLS=discover "
         "to offer them through two tools, find_apis and call_api";
}

// Counts what the current snapshot would list, without refreshing the store first.
void warn_of_long_list(mcp_tools::ManagementTools management) {
  const store::Snapshot c = api_store::snapshot();
  uint64_t tools = c.listed_size();
  if (management == mcp_tools::ManagementTools::kListed) {
    // Records named like them are left out; the management tools come in.
    tools = c.listed_size(mcp_tools::kManagementToolNames) + mcp_tools::kManagementToolNames.size();
  }
  if (std::optional<std::string> warning = long_list_warning(tools)) log_warn(kTarget, *warning);
}

// Counts the records handed in rather than those in the store, and reads both settings from the
// environment itself. In discover mode the length of the catalogue does not matter, as the stored
// tools are not listed.
std::optional<std::string> long_list_warning_of(std::span<const Api> records) {
  if (tools_setting(std::getenv("VELTRANE_TOOLS")) == ToolsMode::kDiscover) return std::nullopt;
  const bool listed =
      mcp_tools::management_tools_setting(std::getenv("VELTRANE_MANAGEMENT_TOOLS")) ==
      mcp_tools::ManagementTools::kListed;
  uint64_t tools = listed ? mcp_tools::kManagementToolNames.size() : 0;
  for (const Api& api : records) {
    // Where management tools are listed, a record with the name of one gives way to it and must
    // not count twice. With 3 listed records, one of them so named, the total is the number of
    // management tools plus 2.
    tools += mcp_tools::is_listed(api) && !(listed && !reachable(api.name)) ? 1 : 0;
  }
  return long_list_warning(tools);
}

mcp::ResultJson list_result(mcp_tools::ManagementTools management, const mcp::Revision& revision) {
  // Per revision, without and with the management tools: rendered once and
  // never freed, as the lists outlive every reply.
  constexpr size_t kRevisions = std::size(mcp::kRevisions);
  // Filled by the first call; C++ makes threads that arrive meanwhile wait until it is done. Later
  // calls only choose a list.
  static const std::array<std::array<std::string, 2>, kRevisions> lists = [] {
    std::array<std::array<std::string, 2>, kRevisions> all;
    for (size_t r = 0; r < kRevisions; ++r) {
      const mcp::Revision& form = mcp::kRevisions[r];
      // The last argument is true for revisions that have some form of structured result, false
      // for those with none.
      const std::string own = mcp_tools::own_entries(kTools, form.tool_fields,
                                                     form.structured != mcp::Structured::kNone);
      all[r][0] = R"({"tools":[)" + own + std::string(mcp_tools::list_end(form));
      all[r][1] = R"({"tools":[)" + own + "," +
                  std::string(mcp_tools::management_entries(form.tool_fields)) +
                  std::string(mcp_tools::list_end(form));
    }
    return all;
  }();
  // The search stops at the last index even without a match, so a revision that is not in the
  // table gets the list of the last one there.
  size_t r = 0;
  while (r + 1 < kRevisions && mcp::kRevisions[r].name != revision.name) ++r;
  const bool listed = management == mcp_tools::ManagementTools::kListed;
  return mcp::ResultJson{"", {lists[r][listed ? 1 : 0]}, nullptr};
}

// Both argument checks come before the refresh, so a malformed call is answered without touching
// the store.
void find_apis(const json::Value& params, const mcp::Responder& reply) {
  auto args = mcp_tools::decode_tool_arguments<FindApisReq>(params);
  if (!args) {
    return reply.answer(mcp::argument_error(std::move(args).error().message, reply.revision()));
  }
  auto limit = limit_of(args->limit);
  if (!limit) {
    return reply.answer(mcp::argument_error(std::move(limit).error().message, reply.revision()));
  }
  // A file that cannot be read keeps the catalogue as it is.
  (void)api_store::refresh();
  // Taken after the refresh, since an index taken before it could predate a change to the file.
  // Holding the shared_ptr keeps this index alive until the reply is built, even if another one
  // becomes current meanwhile.
  const std::shared_ptr<const store::SearchIndex> index = tool_search::current();
  const std::vector<store::Found> found =
      index->search(args->query, *limit, mcp_tools::kManagementToolNames);
  // The names passed to the search are the same ones that reachable() refuses.
  reply.answer(mcp::call_result(matches_text(found), reply.revision()));
}

// Fails only when the arguments do not decode. Whether the catalogue has the name, and whether it
// is reachable, is not decided here.
Result<StoredCall> stored_call(const json::Value& params) {
  auto args = mcp_tools::decode_tool_arguments<CallApiReq>(params);
  if (!args) return std::move(args).error();
  StoredCall call{std::move(args->name), std::nullopt};
  // Anything but an object counts as no arguments: [1] or "x" leaves call.arguments empty, just as
  // leaving the member out does.
  if (args->arguments && args->arguments->is_object()) call.arguments = std::move(args->arguments);
  return call;
}

// False exactly for the names of management tools, compared whole and case-sensitively. True does
// not mean that a tool of that name exists.
bool reachable(std::string_view name) {
  return std::find(mcp_tools::kManagementToolNames.begin(), mcp_tools::kManagementToolNames.end(),
                   name) == mcp_tools::kManagementToolNames.end();
}

}  // namespace veltrane::discovery
