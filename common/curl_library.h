// libcurl, bound on first use: only a run that makes an HTTP(S) request
// (fetch, the remote reader, the S3 client, the grant check, time stamps)
// loads it and the TLS, Kerberos and LDAP libraries that it brings along.
#pragma once

#include <curl/curl.h>

namespace qel {

// The functions of libcurl that the HTTP client calls, as its header
// declares them. easy_setopt and easy_getinfo take their value through
// "...": pass exactly the type the option asks for (long, curl_off_t, a
// pointer), as libcurl's own documentation states per option.
struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// libcurl's functions, the library opened and globally initialised on the
// first call; ModuleLoadFailure when this installation lacks it.
const CurlLibrary& curl_library();

}  // namespace qel
