#include "core/audit_trail.h"

#include "core/log.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <utility>

#include "core/file_tail.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// One UTF-8 sequence at `at`: its code point and length. An invalid byte
// counts as one code point of its own (the encoder later replaces it).
struct CodePoint {
  char32_t value;
  size_t length;
  bool valid;
};

CodePoint decodeAt(std::string_view s, size_t at) {
  auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1, false};
  }
  if (at + len > s.size()) return {0xFFFD, 1, false};
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {cp, len, true};
}

bool unicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `s` without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    CodePoint cp = decodeAt(s, begin);
    if (!cp.valid || !unicodeSpace(cp.value)) break;
    begin += cp.length;
  }
  std::string_view rest = s.substr(begin);
  size_t end = 0;  // end of the last non-space code point
  for (size_t at = 0; at < rest.size();) {
    CodePoint cp = decodeAt(rest, at);
    at += cp.length;
    if (!cp.valid || !unicodeSpace(cp.value)) end = at;
  }
  return rest.substr(0, end);
}

// Rebuilds `s` with selected ASCII controls replaced and cut to `limit` code points.
std::string replaceAndCut(std::string_view s, size_t limit, bool keepTabAndDel) {
  std::string out;
  size_t count = 0;
  for (size_t at = 0; at < s.size();) {
    CodePoint cp = decodeAt(s, at);
    if (count == limit) {
      out += kEllipsis;
      return out;
    }
    if (cp.valid && (cp.value < 0x20 || cp.value == 0x7F)) {
      bool keep = keepTabAndDel && (cp.value == '\t' || cp.value == 0x7F);
      out += keep ? static_cast<char>(cp.value) : ' ';
    } else {
      out.append(s.substr(at, cp.length));
    }
    ++count;
    at += cp.length;
  }
  return out;
}

std::string nowText(Clock& clock) { return formatRFC3339Nano(clock.now()); }

// lstat of one generation: its size, 0 when absent, an error when it is not a regular file.
Result<int64_t> generationSize(const std::string& path, bool& present) {
  struct stat st {};
  present = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return failErrno("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kAuditNotRegular));
  present = true;
  return static_cast<int64_t>(st.st_size);
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens the audit log without following a link or blocking on a FIFO; only a
// regular file is accepted. The descriptor and what fstat said of it.
struct OpenedAuditFile {
  int fd = -1;
  struct stat st {};
};
Result<OpenedAuditFile> openAuditRegularFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kAuditNotRegular));
    return failErrno("open " + path, errno);
  }
  UniqueFd closer(fd);
  OpenedAuditFile opened;
  if (::fstat(fd, &opened.st) != 0) return failErrno("stat " + path, errno);
  if (!S_ISREG(opened.st.st_mode)) return fail(std::string(kAuditNotRegular));
  opened.fd = closer.release();
  return opened;
}

}  // namespace

Json AuditTrailInfo::toJson() const {
  Json j = Json::object();
  j["healthy"] = healthy;
  j["failureCount"] = failureCount;
  if (!lastFailureAt.empty()) j["lastFailureAt"] = lastFailureAt;
  j["bytes"] = bytes;
  j["maxBytes"] = maxBytes;
  return j;
}

std::string boundedAuditField(std::string_view text, size_t limit) {
  return replaceAndCut(trimUnicodeSpace(text), limit, false);
}

std::string auditSummary(std::string_view output) {
  return replaceAndCut(trimUnicodeSpace(firstLine(output)), kAuditResultLimit, true);
}

std::string auditRecord(std::string_view op, std::string_view target, std::string_view result,
                        bool ok, Clock::WallTime at) {
  Json j = Json::object();
  j["ok"] = ok;
  j["op"] = boundedAuditField(op, kAuditOpLimit);
  j["result"] = boundedAuditField(result, kAuditResultLimit);
  j["target"] = boundedAuditField(target, kAuditTargetLimit);
  j["ts"] = formatRFC3339(at);
  return encodeJson(j);
}

AuditTrail::AuditTrail(Clock& clock, std::string stateDir)
    : clock_(clock), stateDir_(std::move(stateDir)) {}

std::string AuditTrail::logPath() const { return joinPath(stateDir_, kAuditFileName); }

void AuditTrail::append(std::string_view op, std::string_view target, std::string_view result,
                        bool ok) {
  std::string record = auditRecord(op, target, result, ok, clock_.now());
  if (!appendBoundedAuditRecord(logPath(), record)) {
    // Outside the trail's lock: the log sink may block.
    log::error("audit", kAuditWriteFailedLine);
  }
}

Status AuditTrail::appendBoundedAuditRecord(const std::string& path, std::string_view record) {
  std::lock_guard lock(mutex_);
  attempted_ = true;
  Status st = appendLocked(path, record);
  if (st) {
    healthy_ = true;
  } else {
    healthy_ = false;
    ++failureCount_;
    lastFailureAt_ = nowText(clock_);
  }
  return st;
}

Status AuditTrail::appendLocked(const std::string& path, std::string_view record) {
  if (record.empty() || record.size() > kAuditRecordMaxBytes ||
      record.find('\n') != std::string_view::npos) {
    return fail(std::string(kAuditBadFraming));
  }
  if (auto st = ensurePrivateDirectory(dirOf(path)); !st) return st;

  bool present = false;
  bool previousPresent = false;
  auto size = generationSize(path, present);
  if (!size) return std::unexpected(size.error());
  const std::string previous = path + std::string(kAuditPreviousSuffix);
  if (auto prev = generationSize(previous, previousPresent); !prev) {
    return std::unexpected(prev.error());
  }

  std::string line(record);
  line += '\n';

  // O_NOFOLLOW and O_NONBLOCK: a link or FIFO swapped in after the lstat is
  // refused at open instead of followed or waited on while the lock is held.
  // Truncation happens only after the opened object is known to be regular.
  bool rotate = present && *size + static_cast<int64_t>(line.size()) > kAuditGenerationBytes;
  if (rotate) {
    auto tail = tailRegularFile(path, kAuditGenerationBytes);
    if (!tail) {
      if (tail.error().kind == ErrorKind::kInvalid) return fail(std::string(kAuditNotRegular));
      return std::unexpected(tail.error());
    }
    if (auto st = writePrivateFileAtomicVerified(previous, *tail); !st) return st;
  }
  auto opened = openAuditRegularFile(path, O_WRONLY | O_CREAT | (rotate ? 0 : O_APPEND));
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  UniqueFd closer(fd);
  const struct stat& st = opened->st;
  if (rotate && ::ftruncate(fd, 0) != 0) return failErrno("truncate " + path, errno);
  if (::fchmod(fd, 0600) != 0) return failErrno("chmod " + path, errno);

  const off_t before = rotate ? 0 : st.st_size;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    int err = n < 0 ? errno : EIO;
    // Cut a partial line back so the next record starts on a line of its own.
    if (n > 0 && ::ftruncate(fd, before) == 0) ::fsync(fd);
    if (n < 0) return failErrno("write " + path, err);
    return fail("write " + path + ": short write", EIO);
  }
  if (::fsync(fd) != 0) return failErrno("sync " + path, errno);
  if (::close(closer.release()) != 0) return failErrno("close " + path, errno);
  return ok();
}

AuditTrailInfo AuditTrail::info(const std::string& path) {
  std::lock_guard lock(mutex_);
  AuditTrailInfo out;
  out.healthy = attempted_ ? healthy_ : true;
  out.failureCount = failureCount_;
  out.lastFailureAt = lastFailureAt_;
  for (const std::string& p : {path, path + std::string(kAuditPreviousSuffix)}) {
    bool present = false;
    auto size = generationSize(p, present);
    if (size) {
      out.bytes += *size;
    } else {
      out.healthy = false;
    }
  }
  return out;
}

}  // namespace qv
