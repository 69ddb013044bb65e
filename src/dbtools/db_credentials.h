// Named database credentials: a controller stores a login once under a name and
// later requests refer to the name. Each credential is a client option file in
// the format the database's own tools read (MySQL option file or PostgreSQL
// password file), private to the agent, and is never read back through the API.
// Provisioning and removal are audited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/audit_sink.h"

namespace qv::dbtools {

enum class DBEngine { kMySQL, kPostgres };

inline constexpr std::string_view kDBCredentialDirName = "dbcredentials";
inline constexpr size_t kDBUserMaxBytes = 128;
inline constexpr size_t kDBPasswordMaxBytes = 4096;

// "mysql", "postgres" or "postgresql", trimmed, any case.
std::optional<DBEngine> parseDBEngine(std::string_view text);

// 1 to 64 characters: an ASCII letter or digit, then letters, digits, "-", "." or "_".
bool validCredentialName(std::string_view name);

// MySQL option-file value: backslashes doubled, double quotes escaped, wrapped in quotes.
std::string mysqlOptionValue(std::string_view value);
// PostgreSQL password-file field: backslashes doubled, ":" escaped.
std::string postgresPasswordValue(std::string_view value);

std::string mysqlCredentialContent(std::string_view user, std::string_view password, int64_t port);
std::string postgresCredentialContent(std::string_view user, std::string_view password,
                                      int64_t port);

// The credential files of one state directory.
class DBCredentialStore {
 public:
  DBCredentialStore(std::string stateDir, AuditSink& audit);

  const std::string& directory() const { return dir_; }

  // The file of a valid name for a known engine.
  std::optional<std::string> pathForEngine(std::string_view name, std::string_view engine) const;
  std::string pathFor(std::string_view name, DBEngine engine) const;

  // Validates, writes the file atomically (0600 in a 0700 directory) and removes
  // the other engine's file of the same name. Error texts never hold the secret.
  Status persist(std::string_view name, std::string_view engine, std::string_view user,
                 int64_t port, std::string_view password);
  Status remove(std::string_view name);
  // Sorted, without duplicates; empty when the directory cannot be read.
  std::vector<std::string> list() const;

 private:
  Status persistFor(DBEngine engine, std::string_view name, std::string_view engineText,
                    std::string_view user, int64_t port, std::string_view password);
  std::string dir_;
  AuditSink& audit_;
};

}  // namespace qv::dbtools
