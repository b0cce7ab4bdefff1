#include "tools/mcp_service.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "access/credentials.h"
#include "http/client.h"
#include "invoke/api_invoker.h"
#include "json/record.h"
#include "mcp/tool_result.h"
#include "store/api_store.h"
#include "tools/discovery.h"
#include "tools/mcp_tools.h"
#include "tools/reloads.h"

namespace veltrane {
namespace {

// The first field of R that the call's arguments gave more than once
// (mcp::kRepeatedArgumentKeys), as "duplicate field `X`"; or nothing.
template <class R>
std::optional<std::string> repeated_field(const json::Value& params) {
  auto repeated = params.find(mcp::kRepeatedArgumentKeys);
  if (repeated == params.end() || !repeated->is_array()) return std::nullopt;
  for (const json::Value& key : *repeated) {
    for (const json::FieldInfo& field : R::kLayout.fields) {
      if (key.is_string() && key.get_ref<const std::string&>() == field.name) {
        return "duplicate field `" + std::string(field.name) + "`";
      }
    }
  }
  return std::nullopt;
}

// Decodes a management tool's arguments (null when the call has none). A
// record to store is refused when it gives a field twice, as loading
// refuses it.
template <class R>
Result<R> decode_arguments(const json::Value& params) {
  if constexpr (std::is_same_v<R, Api>) {
    if (std::optional<std::string> repeated = repeated_field<R>(params)) {
      return make_error(std::move(*repeated));
    }
  }
  return mcp_tools::decode_tool_arguments<R>(params);
}

// Runs one management tool: decodes, calls `op`, answers its Res; a
// successful change also announces a changed tool list.
template <class R, class Op>
void run_management(const json::Value& params, Op op, bool changes, const mcp::Responder& reply) {
  auto args = decode_arguments<R>(params);
  if (!args) return reply.answer(mcp::argument_error(args.error().message, reply.revision()));
  auto res = op(std::move(*args));
  const bool changed = changes && res.code == 0;
  reply.answer(mcp::call_result(json::to_compact(to_value(res)), reply.revision()), changed);
}

mcp::McpError unknown_tool(std::string_view name) {
  return mcp::McpError{mcp::kInvalidParams, "Unknown tool: " + std::string(name), std::nullopt};
}

}  // namespace

void McpService::on_worker(mcp::Responder reply, std::function<void(const mcp::Responder&)> work) {
  post_answering(pool_, std::move(reply), std::move(work));
}

void McpService::on_catalogue_thread(mcp::Responder reply,
                                     std::function<void(const mcp::Responder&)> work) {
  post_answering(catalogue_thread(), std::move(reply), std::move(work));
}

void McpService::post_answering(ThreadPool& pool, mcp::Responder reply,
                                std::function<void(const mcp::Responder&)> work) {
  pool.post([reply = std::move(reply), work = std::move(work)] {
    try {
      work(reply);
    } catch (...) {
      reply.answer_current_exception();
    }
  });
}

ThreadPool& McpService::catalogue_thread() {
  // Started by the first change, so that a session that changes nothing
  // runs no thread for it. Never destroyed: the process ends with _exit.
  static ThreadPool* thread = new ThreadPool(1);
  return *thread;
}

void McpService::list_tools(json::Value, mcp::Responder reply) {
  // The mode's list never changes: answered at once.
  if (tools_ == discovery::ToolsMode::kDiscover) {
    return reply.answer(discovery::list_result(management_, reply.revision()));
  }
  on_worker(std::move(reply), [management = management_](const mcp::Responder& reply) {
    // A file that cannot be read keeps the catalogue as it is.
    (void)api_store::refresh();
    reply.answer(mcp_tools::list_result(management, reply.revision()));
  });
}

void McpService::call_tool(json::Value params, mcp::Responder reply) {
  std::string name;
  if (auto it = params.find("name"); it != params.end() && it->is_string()) {
    name = it->get_ref<const std::string&>();
  }
  if (name == "add_or_update_api") {
    return on_catalogue_thread(
        std::move(reply), [params = std::move(params)](const mcp::Responder& reply) {
          run_management<Api>(params, &McpService::add_or_update_api, true, reply);
        });
  }
  if (name == "remove_api") {
    return on_catalogue_thread(
        std::move(reply), [params = std::move(params)](const mcp::Responder& reply) {
          run_management<RemoveApiReq>(params, &McpService::remove_api, true, reply);
        });
  }
  if (name == "list_api") {
    return on_worker(std::move(reply), [params = std::move(params)](const mcp::Responder& reply) {
      run_management<ListApiReq>(params, &McpService::list_api, false, reply);
    });
  }

  if (tools_ == discovery::ToolsMode::kDiscover) {
    if (name == discovery::kFindApis) {
      return on_worker(std::move(reply), [params = std::move(params)](const mcp::Responder& reply) {
        discovery::find_apis(params, reply);
      });
    }
    if (name == discovery::kCallApi) {
      auto call = discovery::stored_call(params);
      if (!call) {
        return reply.answer(mcp::argument_error(std::move(call).error().message, reply.revision()));
      }
      if (!discovery::reachable(call->name)) return reply.answer(unknown_tool(call->name));
      return call_named(call->name, std::move(call->arguments), std::move(reply));
    }
  }
  std::optional<json::Value> arguments;
  if (auto it = params.find("arguments"); it != params.end() && it->is_object()) {
    arguments = std::move(*it);
  }
  call_named(name, std::move(arguments), std::move(reply));
}

void McpService::call_named(std::string_view name, std::optional<json::Value> arguments,
                            mcp::Responder reply) {
  std::shared_ptr<const Api> api = api_store::api_for_call(name);
  if (!api) return reply.answer(unknown_tool(name));
  // A key replaced on disk before this call was read is the one it sends.
  if (credentials::is_current()) {
    return call_stored(std::move(api), std::move(arguments), std::move(reply));
  }
  credentials::when_current([this, api = std::move(api), arguments = std::move(arguments),
                             reply = std::move(reply)]() mutable {
    try {
      call_stored(std::move(api), std::move(arguments), reply);
    } catch (...) {
      reply.answer_current_exception();
    }
  });
}

void McpService::call_stored(std::shared_ptr<const Api> api, std::optional<json::Value> arguments,
                             mcp::Responder reply) {
  if (http::Client::created()) {
    return invoke_api(*api, std::move(arguments), pool_, std::move(reply));
  }
  // The first stored-API call loads libcurl: on a worker, not the loop.
  on_worker(std::move(reply),
            [this, api = std::move(api), arguments = std::move(arguments)](
                const mcp::Responder& reply) { invoke_api(*api, arguments, pool_, reply); });
}

void McpService::after_input_read() {
  // Changes on disk made before the requests just read were sent.
  reloads::catch_up();
}

Res<NoData> McpService::add_or_update_api(Api api) {
  if (std::optional<std::string> refusal = mcp_tools::storing_refusal(api)) {
    return Res<NoData>::failure(*refusal);
  }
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
  // A file that cannot be read keeps the catalogue as it is.
  (void)api_store::refresh();
  const PageReq& page = req.page;
  // Wraps around on overflow: page 0 skips past every record.
  uint64_t skip = (page.page_num - 1) * page.page_size;
  PageRes<Api> result;
  api_store::Page found = api_store::query_page(req.filter.value_or(""), skip, page.page_size);
  result.list = std::move(found.records);
  result.total = found.total;
  result.page_num = page.page_num;
  result.page_size = page.page_size;
  return Res<PageRes<Api>>::success(std::move(result));
}

}  // namespace veltrane
