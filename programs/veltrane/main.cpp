// The veltrane executable: an MCP server on standard input and output that
// offers the HTTP APIs stored in api.json (home/directory.h says where) as tools.
//
// A first argument --help or --version prints the usage or the version on
// standard output and exits 0; any other argument is ignored.
//
// Start-up: ignore SIGPIPE, raise the soft limit on open files to the hard
// one, start the worker pool, install the log output, read
// VELTRANE_MANAGEMENT_TOOLS ("listed" lists the management tools; any other
// value is ignored with one WARN line), VELTRANE_TOOLS ("discover" offers the
// stored tools through find_apis and call_api; any other value is ignored
// with one WARN line) and VELTRANE_ALLOWED_ORIGINS, load the credentials and
// the store; in the discovery mode, start building the search index in the
// background, else warn of a tool list longer than hosts take; serve one
// session. Exit status 0 after the session ended; 1 with "Error: <message>"
// on standard error when the credentials or the store do not load, the
// handshake fails or start-up runs out of memory. The process leaves with
// _exit once the log is written out: workers and the HTTP engine may still
// be running and are abandoned, as are unanswered requests.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "access/allowed_origins.h"
#include "access/credentials.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "mcp_server.h"
#include "store/api_store.h"
#include "tools/discovery.h"
#include "tools/mcp_tools.h"
#include "tools/tool_search.h"

namespace {

constexpr std::string_view kUsage =
    R"(Usage: veltrane [--help | --version]

An MCP server on standard input and output (JSON-RPC 2.0, one message per
line) that offers the HTTP APIs of api.json as tools. MCP hosts start it;
veltrane-catalogue manages its catalogue (`veltrane-catalogue path` prints
where it is). Other arguments are ignored.

Environment:
  VELTRANE_HOME                     the directory of api.json and
                                    credentials.json; unset, they lie beside
                                    this executable when api.json is there or
                                    the directory is writable, else in
                                    $XDG_DATA_HOME/veltrane
                                    (~/.local/share/veltrane)
  VELTRANE_MANAGEMENT_TOOLS=listed  lists add_or_update_api, remove_api and
                                    list_api in tools/list
  VELTRANE_ALLOWED_ORIGINS          the origins that stored APIs may reach,
                                    separated by spaces
  SSL_CERT_FILE, SSL_CERT_DIR       certificate authorities to trust
  the proxy variables (https_proxy...) and those that credentials.json names
)";

// --help and --version: what to print, or nothing to serve.
std::optional<std::string> information_asked(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--help") return std::string(kUsage);
  if (first == "--version") return "veltrane " VELTRANE_VERSION "\n";
  return std::nullopt;
}

// How long the last log lines may take to reach standard error.
constexpr std::chrono::seconds kLogFlush{2};

veltrane::Result<void> run(veltrane::ThreadPool& pool) {
  try {
    veltrane::init_log();
    const veltrane::mcp_tools::ManagementTools management =
        veltrane::mcp_tools::management_tools_setting(std::getenv("VELTRANE_MANAGEMENT_TOOLS"));
    const veltrane::discovery::ToolsMode tools =
        veltrane::discovery::tools_setting(std::getenv("VELTRANE_TOOLS"));
    veltrane::allowed_origins::init();
    // The credentials first: a mistake in them stops the server before it
    // touches api.json.
    veltrane::Result<void> outcome = veltrane::credentials::init();
    if (outcome) outcome = veltrane::api_store::init(veltrane::mcp_tools::entry_renderer());
    if (outcome) {
      if (tools == veltrane::discovery::ToolsMode::kDiscover) {
        veltrane::tool_search::start(pool);
      } else {
        veltrane::discovery::warn_of_long_list(management);
      }
      outcome = veltrane::mcp_server::start(pool, management, tools);
    }
    return outcome;
  } catch (const std::bad_alloc&) {
    return veltrane::make_error("out of memory");
  } catch (const std::exception& e) {
    return veltrane::make_error(e.what());
  }
}

// Hosts start servers with a low soft limit on open files (often 1,024)
// under a much higher hard one; every HTTP connection in flight takes a
// descriptor, so take all the hard limit allows. The HTTP client sizes its
// connection cap from the limit in force (http/client.h).
void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<std::string> text = information_asked(argc, argv)) {
    ::_exit(veltrane::write_all(1, *text) == 0 ? 0 : 1);
  }
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  // One malloc arena for all threads. A thread's own arena grows a page at a
  // time (an mprotect call per page), which shows when a burst of calls opens
  // many connections at once; our threads seldom allocate at the same time.
  ::mallopt(M_ARENA_MAX, 1);
  // Large buffers (response bodies, tool lists) are mapped and unmapped on
  // their own, so their memory goes back to the system after each call;
  // a fixed threshold also stops glibc from raising it after the first.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  veltrane::ThreadPool* pool = nullptr;
  try {
    // Never destroyed: the process ends with _exit.
    pool = new veltrane::ThreadPool(veltrane::ThreadPool::default_size());
  } catch (const std::exception& e) {
    (void)veltrane::write_all(2, std::string("Failed building the Runtime: ") + e.what() + "\n");
    ::_exit(70);
  }

  veltrane::Result<void> outcome = run(*pool);
  if (!outcome) {
    try {
      // One line, whatever text the reason quotes.
      std::string message = outcome.error().message;
      veltrane::escape_controls(message);
      veltrane::write_log_text("Error: " + message + "\n");
    } catch (...) {
      veltrane::write_log_text("Error: out of memory\n");
    }
  }
  veltrane::flush_log(kLogFlush);
  ::_exit(outcome ? 0 : 1);
}
