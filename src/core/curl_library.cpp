/*
 * Opens libcurl with dlopen the first time curlLibrary is called, resolves its entry points into a
 * CurlLibrary table and runs curl_global_init. The table, or the error text, lives in a
 * function-local static filled under std::call_once, so every caller, on any thread, gets the same
 * outcome.
 */
#include "core/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace qv {
namespace {

// The soname a program linked against libcurl would name: the same ABI the
// headers describe.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary table{};
  std::string error;  // empty once loaded
};

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("libcurl lacks ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

// Resolution stops at the first missing symbol and leaves that symbol's name in the error. The
// handle is not closed on any path, so the resolved pointers stay valid for the life of the
// process.
Loaded load() {
  Loaded loaded;
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.error = std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error");
    return loaded;
  }
  CurlLibrary& t = loaded.table;
  CURLcode (*globalInit)(long) = nullptr;
  std::string& e = loaded.error;
  if (!resolve(handle, "curl_global_init", globalInit, e) ||
      !resolve(handle, "curl_easy_init", t.easyInit, e) ||
      !resolve(handle, "curl_easy_setopt", t.easySetopt, e) ||
      !resolve(handle, "curl_easy_perform", t.easyPerform, e) ||
      !resolve(handle, "curl_easy_getinfo", t.easyGetinfo, e) ||
      !resolve(handle, "curl_easy_cleanup", t.easyCleanup, e) ||
      !resolve(handle, "curl_easy_strerror", t.easyStrerror, e) ||
      !resolve(handle, "curl_slist_append", t.slistAppend, e) ||
      !resolve(handle, "curl_slist_free_all", t.slistFreeAll, e)) {
    return loaded;
  }
  // curl_global_init is resolved but kept out of the table, so it runs only here, once, before any
  // caller can get an easy handle.
  if (CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    e = std::string("libcurl initialisation failed: ") + t.easyStrerror(code);
  }
  return loaded;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  // A non-empty error, including a failed global initialisation, makes every later call fail the
  // same way, with no retry.
  if (!loaded.error.empty()) return fail(ErrorKind::kUnavailable, loaded.error);
  return &loaded.table;
}

}  // namespace qv
