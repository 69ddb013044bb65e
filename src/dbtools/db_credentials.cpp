/*
 * Keeps named database credentials as private files in one directory under the state directory,
 * with a file per name holding MySQL client options (".cnf") or one pgpass line (".pgpass").
 * persist validates the input, writes the file atomically, removes the same name's file for the
 * other engine and appends an audit record. remove deletes both engines' files and audits; list
 * recovers names from file names. pathFor gives the path that check validation and command lines
 * use.
 */
#include "dbtools/db_credentials.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/state_files.h"
#include "core/text.h"

namespace qv::dbtools {
namespace {

// Name "prod" maps to "dbcredential-prod.cnf" for MySQL and "dbcredential-prod.pgpass" for
// PostgreSQL.
constexpr std::string_view kFilePrefix = "dbcredential-";
constexpr std::string_view kMySQLSuffix = ".cnf";
constexpr std::string_view kPostgresSuffix = ".pgpass";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view suffixFor(DBEngine engine) {
  return engine == DBEngine::kMySQL ? kMySQLSuffix : kPostgresSuffix;
}

// Error messages chosen by engine so persistFor's checks name the right product.
struct EngineTexts {
  std::string_view product;
  std::string_view badEngine;
  std::string_view badUser;
  std::string_view badPassword;
  std::string_view badPort;
};

constexpr EngineTexts kMySQLTexts{"MySQL", "credential engine must be MySQL", "invalid MySQL user",
                                  "invalid MySQL password", "invalid MySQL port"};
constexpr EngineTexts kPostgresTexts{"PostgreSQL", "invalid PostgreSQL credential engine",
                                     "invalid PostgreSQL user", "invalid PostgreSQL password",
                                     "invalid PostgreSQL port"};

const EngineTexts& textsFor(DBEngine engine) {
  return engine == DBEngine::kMySQL ? kMySQLTexts : kPostgresTexts;
}

// ENOENT counts as success, so removing a file that is not there is not an error.
Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  return failErrno("remove " + path, errno);
}

}  // namespace

// Case and surrounding space are ignored: " PostgreSQL " gives kPostgres, "pg" gives nullopt.
std::optional<DBEngine> parseDBEngine(std::string_view text) {
  std::string e = toLowerAscii(trimSpace(text));
  if (e == "mysql") return DBEngine::kMySQL;
  if (e == "postgres" || e == "postgresql") return DBEngine::kPostgres;
  return std::nullopt;
}

// 1 to 64 characters, the first alphanumeric, the rest alphanumeric, '-', '.' or '_'. No '/' is
// allowed and no leading '.', so ".." and paths are refused.
bool validCredentialName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !isAsciiAlnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::string mysqlOptionValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// pgpass fields are colon separated, so ':' and '\' are escaped: p:w becomes p\:w.
std::string postgresPasswordValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// Host and TCP are fixed; port 0 writes no port line, leaving the client's default.
std::string mysqlCredentialContent(std::string_view user, std::string_view password, int64_t port) {
  std::string out = "[client]\n";
  out += "user=" + mysqlOptionValue(user) + "\n";
  out += "password=" + mysqlOptionValue(password) + "\n";
  out += "host=127.0.0.1\nprotocol=tcp\n";
  if (port > 0) out += "port=" + std::to_string(port) + "\n";
  return out;
}

std::string postgresCredentialContent(std::string_view user, std::string_view password,
                                      int64_t port) {
  std::string host = port == 0 ? "localhost" : "127.0.0.1";
  int64_t p = port == 0 ? 5432 : port;
  return host + ":" + std::to_string(p) + ":*:" + postgresPasswordValue(user) + ":" +
         postgresPasswordValue(password) + "\n";
}

// The audit sink is held by reference and must outlive the store.
DBCredentialStore::DBCredentialStore(std::string stateDir, AuditSink& audit)
    : dir_(joinPath(stateDir, kDBCredentialDirName)), audit_(audit) {}

std::string DBCredentialStore::pathFor(std::string_view name, DBEngine engine) const {
  std::string file(kFilePrefix);
  file += name;
  file += suffixFor(engine);
  return joinPath(dir_, file);
}

// pathFor does no validation; this variant returns nullopt for an unknown engine or invalid name.
std::optional<std::string> DBCredentialStore::pathForEngine(std::string_view name,
                                                            std::string_view engine) const {
  auto e = parseDBEngine(engine);
  if (!e || !validCredentialName(name)) return std::nullopt;
  return pathFor(name, *e);
}

// The audit record is written only after the file is stored and names no user or password.
Status DBCredentialStore::persist(std::string_view name, std::string_view engine,
                                  std::string_view user, int64_t port, std::string_view password) {
  auto e = parseDBEngine(engine);
  if (!e)
    return fail(ErrorKind::kInvalid, "only MySQL and PostgreSQL named credentials are supported");
  if (auto st = persistFor(*e, name, engine, user, port, password); !st) return st;
  std::string product = *e == DBEngine::kMySQL ? "MySQL" : "PostgreSQL";
  audit_.append("dbcredential_set", name, product + " named credential provisioned", true);
  return ok();
}

// The engine text is parsed again and must agree with `engine`. A user must be non-empty, while
// the password may be empty. The directory is ensured before the write.
Status DBCredentialStore::persistFor(DBEngine engine, std::string_view name,
                                     std::string_view engineText, std::string_view user,
                                     int64_t port, std::string_view password) {
  const EngineTexts& t = textsFor(engine);
  if (!validCredentialName(name)) return fail(ErrorKind::kInvalid, "invalid credential name");
  if (parseDBEngine(engineText) != engine)
    return fail(ErrorKind::kInvalid, std::string(t.badEngine));
  if (user.empty() || user.size() > kDBUserMaxBytes || !noControlBytes(user))
    return fail(ErrorKind::kInvalid, std::string(t.badUser));
  if (password.size() > kDBPasswordMaxBytes || !noControlBytes(password))
    return fail(ErrorKind::kInvalid, std::string(t.badPassword));
  if (port < 0 || port > 65535) return fail(ErrorKind::kInvalid, std::string(t.badPort));

  std::string content = engine == DBEngine::kMySQL
                            ? mysqlCredentialContent(user, password, port)
                            : postgresCredentialContent(user, password, port);
  if (auto st = ensurePrivateDirectory(dir_); !st) return st;
  // The private writer uses a fresh temporary name, never follows a link and
  // syncs before the rename, so a crash leaves either the old or the new file.
  if (auto st = writePrivateFileAtomicVerified(pathFor(name, engine), content); !st) return st;
  // Writing "prod" as PostgreSQL then removes "dbcredential-prod.cnf".
  DBEngine other = engine == DBEngine::kMySQL ? DBEngine::kPostgres : DBEngine::kMySQL;
  (void)removeIfPresent(pathFor(name, other));
  return ok();
}

// Stops at the first failed removal without auditing; when neither file existed it still succeeds
// and audits.
Status DBCredentialStore::remove(std::string_view name) {
  if (!validCredentialName(name)) return fail(ErrorKind::kInvalid, "invalid credential name");
  for (DBEngine e : {DBEngine::kMySQL, DBEngine::kPostgres}) {
    if (auto st = removeIfPresent(pathFor(name, e)); !st) return st;
  }
  audit_.append("dbcredential_delete", name, "database named credential removed", true);
  return ok();
}

// A missing directory gives an empty list. Links and other non-regular files are skipped. A name
// with both ".cnf" and ".pgpass" files appears once after sort and unique.
std::vector<std::string> DBCredentialStore::list() const {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* ent = ::readdir(dir.get())) {
    std::string_view file(ent->d_name);
    if (!startsWith(file, kFilePrefix)) continue;
    std::string_view stem = file.substr(kFilePrefix.size());
    if (endsWith(stem, kMySQLSuffix)) {
      stem.remove_suffix(kMySQLSuffix.size());
    } else if (endsWith(stem, kPostgresSuffix)) {
      stem.remove_suffix(kPostgresSuffix.size());
    } else {
      continue;
    }
    if (!validCredentialName(stem)) continue;
    struct stat st {};
    if (::lstat(joinPath(dir_, file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(stem);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace qv::dbtools
