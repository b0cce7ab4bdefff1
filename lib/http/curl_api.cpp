#include "http/internal/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace veltrane::http {
namespace {

template <class F>
bool resolve(void* library, const char* name, F& out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<F>(symbol);
  return true;
}

// Fills `api`; the error text, empty on success.
std::string load_into(CurlApi& api) {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return std::string("cannot load libcurl: ") + (why ? why : "unknown error");
  }
  bool ok = resolve(library, "curl_global_init", api.global_init) &&
            resolve(library, "curl_easy_init", api.easy_init) &&
            resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
            resolve(library, "curl_easy_setopt", api.easy_setopt) &&
            resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
            resolve(library, "curl_easy_strerror", api.easy_strerror) &&
            resolve(library, "curl_multi_init", api.multi_init) &&
            resolve(library, "curl_multi_cleanup", api.multi_cleanup) &&
            resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
            resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
            resolve(library, "curl_multi_setopt", api.multi_setopt) &&
            resolve(library, "curl_multi_socket_action", api.multi_socket_action) &&
            resolve(library, "curl_multi_info_read", api.multi_info_read) &&
            resolve(library, "curl_slist_append", api.slist_append) &&
            resolve(library, "curl_slist_free_all", api.slist_free_all) &&
            resolve(library, "curl_version_info", api.version_info);
  if (!ok) return "libcurl lacks a needed function (7.85 or later required)";
  // CURLOPT_PROTOCOLS_STR appeared in 7.85.0.
  const curl_version_info_data* version = api.version_info(CURLVERSION_NOW);
  if (version->version_num < 0x075500) {
    return std::string("libcurl 7.85 or later required, found ") + version->version;
  }
  if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::string("cannot initialise libcurl: ") + api.easy_strerror(code);
  }
  return {};
}

}  // namespace

Result<const CurlApi*> load_curl() {
  static std::once_flag once;
  static CurlApi api;
  static std::string error;
  std::call_once(once, [] { error = load_into(api); });
  if (!error.empty()) return make_error(error);
  return &api;
}

}  // namespace veltrane::http
