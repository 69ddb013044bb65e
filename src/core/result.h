// Result and error values used across every subsystem: operations return
// std::expected instead of throwing. Header-only so the lowest layers can use it.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

struct Error {
  std::string message;
  // errno of the operating-system call that failed, 0 otherwise; lets callers
  // tell "does not exist" apart from other refusals without parsing text.
  int sysErrno = 0;

  Error() = default;
  explicit Error(std::string msg, int err = 0) : message(std::move(msg)), sysErrno(err) {}

  bool notFound() const { return sysErrno == ENOENT; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int err = 0) {
  return std::unexpected<Error>(Error(std::move(message), err));
}

// "{what}: {strerror}", the shape of an operating-system error text.
inline std::unexpected<Error> failErrno(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return std::unexpected<Error>(Error(std::move(message), err));
}

// Prefixes an error's text, keeping its errno: "persist TLS certificate: ...".
inline std::unexpected<Error> wrapError(std::string_view prefix, const Error& inner) {
  std::string message(prefix);
  message += ": ";
  message += inner.message;
  return std::unexpected<Error>(Error(std::move(message), inner.sysErrno));
}

inline Status ok() { return {}; }

}  // namespace qv
