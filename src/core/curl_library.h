// libcurl, loaded the first time the agent makes an outbound request instead
// of at start. The agent talks out only to its notifiers, control server,
// health checks and release downloads, and many hosts configure none of them;
// libcurl and the libraries it pulls in (GnuTLS, Kerberos, LDAP, SSH, ...)
// would otherwise sit in every agent's memory, and their relocated data in
// its private memory, from the first second.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace qv {

// The entry points the agent uses, resolved from the loaded library.
struct CurlLibrary {
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// Loads libcurl (soname libcurl.so.4) and runs its global initialisation on
// the first call, from any thread; later calls give the same table, or the
// same kUnavailable error when the library could not be loaded. Never
// unloaded.
Result<const CurlLibrary*> curlLibrary();

}  // namespace qv
