// Result and error values used across every subsystem: operations return
// std::expected instead of throwing. An Error carries the exact message text
// the caller shows and a kind the caller branches on; it never has to compare
// text to know what went wrong. Header-only and dependent on nothing of ours,
// so every layer can use it.
//
//   Result<Json> r = parseJson(body);
//   if (!r && r.error().kind == ErrorKind::kInvalid) ...
//   Status st = fail(ErrorKind::kRefused, "actions are disabled");
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

enum class ErrorKind {
  kInternal,     // anything not classified below
  kNotFound,     // the thing asked for does not exist
  kInvalid,      // the input or a stored file is not acceptable
  kRefused,      // understood, but policy or access says no
  kUnavailable,  // a store, service or resource cannot serve right now
  kTimedOut,     // a time limit ran out
  kClosed,       // the other side or the server has ended on purpose
  kTooLarge,     // a size limit was reached
};

// The kind an operating-system error number stands for.
constexpr ErrorKind errorKindForErrno(int err) {
  switch (err) {
    case 0: return ErrorKind::kInternal;
    case ENOENT: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case ELOOP: return ErrorKind::kRefused;
    case ETIMEDOUT: return ErrorKind::kTimedOut;
    case EFBIG:
    case E2BIG: return ErrorKind::kTooLarge;
    case EAGAIN:
    case EBUSY: return ErrorKind::kUnavailable;
    default: return ErrorKind::kInternal;
  }
}

struct Error {
  std::string message;
  // errno of the operating-system call that failed, 0 otherwise.
  int sysErrno = 0;
  ErrorKind kind = ErrorKind::kInternal;

  Error() = default;
  explicit Error(std::string msg, int err = 0)
      : message(std::move(msg)), sysErrno(err), kind(errorKindForErrno(err)) {}
  Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

  bool notFound() const { return kind == ErrorKind::kNotFound; }
  bool is(ErrorKind k) const { return kind == k; }
};

// std::expected itself is not [[nodiscard]] in libstdc++ 12, so a dropped
// Status would pass silently; these thin wrappers make discarding one a
// warning (an error under -Werror). They convert to and from std::expected.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(const std::expected<void, Error>& other) : std::expected<void, Error>(other) {}
  Status(std::expected<void, Error>&& other) : std::expected<void, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message, int err = 0) {
  return std::unexpected<Error>(Error(std::move(message), err));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

// "{what}: {strerror}", the shape of an operating-system error text.
inline std::unexpected<Error> failErrno(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return std::unexpected<Error>(Error(std::move(message), err));
}

// Prefixes an error's text, keeping its errno and kind: "persist TLS certificate: ...".
inline std::unexpected<Error> wrapError(std::string_view prefix, const Error& inner) {
  std::string message(prefix);
  message += ": ";
  message += inner.message;
  Error wrapped(std::move(message), inner.sysErrno);
  wrapped.kind = inner.kind;
  return std::unexpected<Error>(std::move(wrapped));
}

inline Status ok() { return {}; }

}  // namespace qv
