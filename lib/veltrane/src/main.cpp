// The veltrane executable: an MCP server on standard input and output that
// offers the HTTP APIs stored in api.json (beside this executable) as tools.
//
// Start-up: ignore SIGPIPE, start the worker pool, install the log output,
// load the store, serve one session. Exit status 0 after the session ended;
// 1 with "Error: <message>" on standard error when the store does not load or
// the handshake fails. The process leaves with _exit: workers and the HTTP
// engine may still be running and are abandoned, as are unanswered requests.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "api_store.h"
#include "common/log.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "json/json.h"
#include "mcp_server.h"

namespace {

// A record's tool-list entry {"name":…,"description":…,"inputSchema":…}: the
// stored schema with "type":"object" added when it has no "type" key,
// {"type":"object"} when there is none.
std::string render_tool_entry(const veltrane::Api& api) {
  namespace json = veltrane::json;
  std::string entry = R"({"name":)";
  json::write_string(entry, api.name);
  entry += R"(,"description":)";
  json::write_string(entry, api.description);
  entry += R"(,"inputSchema":)";
  if (!api.schema || !api.schema->is_object()) {
    entry += R"({"type":"object"})";
  } else if (api.schema->contains("type")) {
    json::write_compact(entry, *api.schema);
  } else {
    json::Value schema = *api.schema;
    schema["type"] = "object";
    json::write_compact(entry, schema);
  }
  entry += '}';
  return entry;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for all threads. A thread's own arena grows a page at a
  // time (an mprotect call per page), which shows when a burst of calls opens
  // many connections at once; our threads seldom allocate at the same time.
  ::mallopt(M_ARENA_MAX, 1);

  veltrane::ThreadPool* pool = nullptr;
  try {
    // Never destroyed: the process ends with _exit.
    pool = new veltrane::ThreadPool(veltrane::ThreadPool::default_size());
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    ::_exit(70);
  }

  veltrane::init_log();
  veltrane::Result<void> outcome = veltrane::api_store::init(render_tool_entry);
  if (outcome) outcome = veltrane::mcp_server::start(*pool);
  if (!outcome) {
    write_stderr("Error: " + outcome.error().message + "\n");
    ::_exit(1);
  }
  veltrane::api_store::shutdown();
  ::_exit(0);
}
