// libcurl's functions as the HTTP layer calls them, loaded at run time with
// dlopen("libcurl.so.4") on the first use of a client (not at program start,
// which keeps start-up fast), with curl_global_init run once. The table
// lives, and the library stays loaded, until the process ends.
// Thread-safe: load_curl() may race; every caller gets the same table.
#pragma once

#include <curl/curl.h>

#include "common/result.h"

namespace veltrane::http {

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

// The loaded table (libcurl 7.85 or later), or an error naming what failed:
// the library cannot be loaded, lacks a function, is too old, or its global
// set-up failed. Later calls give the same answer at once.
Result<const CurlApi*> load_curl();

}  // namespace veltrane::http
