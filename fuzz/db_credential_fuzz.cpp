// Database credentials posted by a controller end up in option files the
// database tools parse: a stored file must hold exactly its fixed lines with
// the values escaped so they read back unchanged, and no answer carries the
// password.
#include <unistd.h>

#include <filesystem>

#include "core/audit_sink.h"
#include "core/state_files.h"
#include "core/text.h"
#include "dbtools/db_routes.h"
#include "fuzz_support.h"
#include "json/json.h"

namespace {

using namespace qv::dbtools;

const std::string& stateDir() {
  static const std::string dir = qv::fuzz::scratchDirectory("dbcred");
  return dir;
}

// How the MySQL tools read a quoted option value.
std::string unquoteMysql(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return "<unquoted>";
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (v[i] == '"') {
      return "<bare quote>";
    } else {
      out += v[i];
    }
  }
  return out;
}

// How libpq reads one field of a password-file line: up to an unescaped ':'.
std::vector<std::string> splitPgpassLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (line[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  qv::fuzz::DiscardingAuditSink audit;
  DBCredentialStore store(stateDir(), audit);
  qv::api::HttpRequest req;
  req.method = "POST";
  req.target = req.path = "/dbcredential";
  req.body.assign(input);
  qv::api::HttpResponse res;
  handleDBCredential(store, req, res);
  QV_FUZZ_CHECK(res.status == 200 || res.status == 400 || res.status == 500);

  auto parsed = qv::parseJson(input);
  if (!parsed || !parsed->is_object()) return 0;
  const qv::Json& j = *parsed;
  // Member names match without regard to case, as the route decodes them; a
  // body naming one member twice is not compared.
  bool ambiguous = false;
  auto text = [&](const char* key) -> std::string {
    std::string value;
    int matches = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!qv::equalFoldAscii(it.key(), key)) continue;
      ++matches;
      if (it->is_string()) value = it->get<std::string>();
    }
    ambiguous = ambiguous || matches > 1;
    return value;
  };
  const std::string password = text("password");
  // A password no fixed refusal text could contain by chance.
  if (password.size() >= 12 && password.find_first_of("~^|") != std::string::npos) {
    QV_FUZZ_CHECK(res.body.find(password) == std::string::npos);
  }
  if (res.status != 200 || text("op") != "set") return 0;
  const std::string user = text("user");
  const std::string name = text("name");
  const std::string engineText = text("engine");
  if (ambiguous) return 0;

  auto engine = parseDBEngine(engineText);
  QV_FUZZ_CHECK(engine.has_value());
  auto path = store.pathForEngine(name, engineText);
  QV_FUZZ_CHECK(path.has_value());
  auto content = qv::readFile(*path);
  QV_FUZZ_CHECK(content.has_value());
  std::filesystem::remove(*path);
  if (*engine == DBEngine::kMySQL) {
    std::vector<std::string> got;
    size_t from = 0;
    while (from < content->size()) {
      size_t nl = content->find('\n', from);
      QV_FUZZ_CHECK(nl != std::string::npos);
      got.push_back(content->substr(from, nl - from));
      from = nl + 1;
    }
    QV_FUZZ_CHECK(got.size() == 5 || got.size() == 6);
    QV_FUZZ_CHECK(got[0] == "[client]" && got[1].starts_with("user=") &&
                  got[2].starts_with("password="));
    QV_FUZZ_CHECK(unquoteMysql(std::string_view(got[1]).substr(5)) == user);
    QV_FUZZ_CHECK(unquoteMysql(std::string_view(got[2]).substr(9)) == password);
  } else {
    QV_FUZZ_CHECK(!content->empty() && content->back() == '\n');
    std::string_view line(*content);
    line.remove_suffix(1);
    QV_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    auto f = splitPgpassLine(line);
    QV_FUZZ_CHECK(f.size() == 5);
    QV_FUZZ_CHECK(f[3] == user && f[4] == password);
  }
  return 0;
}
