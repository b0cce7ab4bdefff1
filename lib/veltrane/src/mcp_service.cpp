#include "mcp_service.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api_invoker.h"
#include "api_store.h"
#include "http/client.h"
#include "json/record.h"

namespace veltrane {
namespace {

constexpr int64_t kInvalidParams = -32602;

// Decodes a management tool's arguments (null when the call has none).
template <class R>
Result<R> decode_arguments(const json::Value& params) {
  auto it = params.find("arguments");
  if (it == params.end()) return json::decode_record<R>(json::Value(nullptr));
  return json::decode_record<R>(*it);
}

template <class R, class Op>
mcp::HandlerOutcome run_management(const json::Value& params, Op op) {
  auto args = decode_arguments<R>(params);
  if (!args) return mcp::McpError{kInvalidParams, args.error().message, std::nullopt};
  return tool_result(to_value(op(std::move(*args))));
}

}  // namespace

mcp::ResultJson tool_result(const json::Value& value) {
  std::string text = json::to_compact(value);
  mcp::ResultJson result;
  json::Writer w(result.text, false);
  w.begin_object();
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(text);
  w.end_object();
  w.end_array();
  w.key("isError");
  w.boolean(false);
  w.end_object();
  return result;
}

// The store keeps every record's tool entry rendered; the list is their
// concatenation.
void McpService::list_tools(json::Value, mcp::RequestContext, mcp::ReplyFn reply) {
  mcp::ResultJson result;
  result.text.reserve(api_store::entry_bytes() + 16);
  result.text += R"({"tools":[)";
  api_store::write_entries(result.text);
  result.text += "]}";
  reply(std::move(result));
}

void McpService::call_tool(json::Value params, mcp::RequestContext ctx, mcp::ReplyFn reply) {
  std::string name;
  if (auto it = params.find("name"); it != params.end() && it->is_string()) {
    name = it->get_ref<const std::string&>();
  }
  if (name == "add_or_update_api") {
    reply(run_management<Api>(params, &McpService::add_or_update_api));
    return;
  }
  if (name == "remove_api") {
    reply(run_management<RemoveApiReq>(params, &McpService::remove_api));
    return;
  }
  if (name == "list_api") {
    reply(run_management<ListApiReq>(params, &McpService::list_api));
    return;
  }

  std::optional<Api> api = api_store::get_api(name, api_store::Copy::kWithoutSchema);
  if (!api) {
    reply(mcp::McpError{kInvalidParams, "Unknown tool: " + name, std::nullopt});
    return;
  }
  std::optional<json::Value> arguments;
  if (auto it = params.find("arguments"); it != params.end() && it->is_object()) {
    arguments = std::move(*it);
  }
  invoke_api(std::move(*api), std::move(arguments), *ctx.pool,
             [reply = std::move(reply)](InvokeOutcome outcome) {
               if (auto* value = std::get_if<json::Value>(&outcome)) {
                 reply(tool_result(*value));
               } else {
                 reply(std::get<mcp::McpError>(std::move(outcome)));
               }
             });
}

bool McpService::runs_without_blocking(const json::Value& call_params) const {
  auto it = call_params.find("name");
  if (it == call_params.end() || !it->is_string()) return true;  // answered as unknown
  const auto& name = it->get_ref<const std::string&>();
  if (name == "add_or_update_api" || name == "remove_api" || name == "list_api") return false;
  // The first stored-API call loads libcurl: done on a worker, not the loop.
  return http::Client::created();
}

Res<NoData> McpService::add_or_update_api(Api api) {
  auto saved = api_store::add_api(std::move(api));
  if (!saved) return Res<NoData>::failure(saved.error().message);
  return Res<NoData>::success(NoData{});
}

Res<NoData> McpService::remove_api(RemoveApiReq req) {
  auto saved = api_store::delete_api(req.name);
  if (!saved) return Res<NoData>::failure(saved.error().message);
  return Res<NoData>::success(NoData{});
}

Res<PageRes<Api>> McpService::list_api(ListApiReq req) {
  (void)api_store::refresh();
  const PageReq& page = req.page;
  // Wraps around on overflow: page 0 skips past every record.
  uint64_t skip = (page.page_num - 1) * page.page_size;
  PageRes<Api> result;
  result.list = api_store::query_api(req.filter.value_or(""), skip, page.page_size);
  result.total = api_store::count_api();
  result.page_num = page.page_num;
  result.page_size = page.page_size;
  return Res<PageRes<Api>>::success(std::move(result));
}

}  // namespace veltrane
