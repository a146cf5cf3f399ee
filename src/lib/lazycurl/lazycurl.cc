// Definitions of the libcurl functions the tree calls, each forwarding to
// libcurl.so.4 opened on first use. Until then no part of libcurl (nor the
// TLS, LDAP, Kerberos and compression libraries it depends on) is mapped or
// initialised, so commands that never speak HTTP start without them.
//
// If the library cannot be opened, constructors return null, calls return
// the failed-initialisation code, and curl_easy_strerror(CURLE_FAILED_INIT)
// names the loader's reason.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "lib/lazyload/lazyload.h"

namespace {

// The constructor opens the library through the Library base and binds one pointer per name in
// functions.inc. If the library or any function is missing, ok() is false, so each wrapper below
// checks ok() once and then calls through the pointer.
struct Api : kx::lazyload::Library {
  Api() : Library("libcurl.so.4") {
#define KX_CURL_FN(name) Bind(name, #name);
#include "lib/lazycurl/functions.inc"
#undef KX_CURL_FN
  }
// Each member has the same name as the libcurl function, so inside a wrapper a.curl_easy_init is
// the loaded pointer, while the unqualified name is the wrapper itself.
#define KX_CURL_FN(name) decltype(&::name) name = nullptr;
#include "lib/lazycurl/functions.inc"
#undef KX_CURL_FN
};

// The first call opens the library and binds every function; later calls return the same Api. A
// function-local static is initialised only once, even when several threads call first together.
const Api& Load() {
  static const Api* api = new Api;  // never freed: handles may outlive any owner
  return *api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api& a = Load();
  return a.ok() ? a.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Api& a = Load();
  return a.ok() ? a.curl_easy_init() : nullptr;
}

// The argument's type follows from the option's number range.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Api& a = Load();
  if (!a.ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // Option numbers are grouped by base offsets: below CURLOPTTYPE_OBJECTPOINT the argument is a
  // long, then a data pointer, then a function pointer, then curl_off_t, and blobs and later
  // ranges a pointer. Reading the wrong type from the va_list passes a wrong value; e.g.
  // CURLOPT_RESUME_FROM_LARGE lies in the curl_off_t range and must be read as 64 bits.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const Api& a = Load();
  return a.ok() ? a.curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  const Api& a = Load();
  if (a.ok()) a.curl_easy_cleanup(curl);
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const Api& a = Load();
  if (!a.ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a.curl_easy_getinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  const Api& a = Load();
  // Without the library, CURLE_FAILED_INIT yields the loader's reason and any other code a fixed
  // text. The reason lives in the never-freed Api, so the returned pointer stays valid.
  if (!a.ok()) return code == CURLE_FAILED_INIT ? a.why().c_str() : "libcurl is not available";
  return a.curl_easy_strerror(code);
}

void curl_free(void* p) {
  const Api& a = Load();
  if (a.ok()) a.curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Api& a = Load();
  return a.ok() ? a.curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Api& a = Load();
  if (a.ok()) a.curl_slist_free_all(list);
}

CURLSH* curl_share_init(void) {
  const Api& a = Load();
  return a.ok() ? a.curl_share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Api& a = Load();
  // Without the library, share calls report CURLSHE_NOT_BUILT_IN, the same code curl_share_cleanup
  // returns below.
  if (!a.ok()) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // Share options are read by name rather than by range: an int for share and unshare, a function
  // pointer for the lock callbacks, and a pointer for the rest.
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = a.curl_share_setopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = a.curl_share_setopt(share, option, va_arg(ap, void (*)()));
      break;
    default:
      rc = a.curl_share_setopt(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const Api& a = Load();
  return a.ok() ? a.curl_share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init(void) {
  const Api& a = Load();
  return a.ok() ? a.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const Api& a = Load();
  // Multi calls report CURLM_INTERNAL_ERROR without the library, where curl_multi_init has
  // returned null.
  return a.ok() ? a.curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const Api& a = Load();
  return a.ok() ? a.curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Api& a = Load();
  return a.ok() ? a.curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
  const Api& a = Load();
  return a.ok() ? a.curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const Api& a = Load();
  return a.ok() ? a.curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Api& a = Load();
  return a.ok() ? a.curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url(void) {
  const Api& a = Load();
  return a.ok() ? a.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  const Api& a = Load();
  if (a.ok()) a.curl_url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Api& a = Load();
  // URL calls report CURLUE_OUT_OF_MEMORY without the library, and curl_url_strerror below then
  // gives the loader's reason for any code.
  return a.ok() ? a.curl_url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Api& a = Load();
  return a.ok() ? a.curl_url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const Api& a = Load();
  return a.ok() ? a.curl_url_strerror(code) : a.why().c_str();
}

}  // extern "C"
