// The real clients of the database history: the verified MySQL client and
// "psql" as installed at the moment of the sample, run through the probes'
// bounded runner (trust check, reduced environment, 5 seconds, capped output).
#pragma once

#include <string>
#include <vector>

#include "dbtools/db_history.h"

namespace qv::dbtools {

class SystemDBHistoryClients final : public DBHistoryClients {
 public:
  std::string mysqlClient() override;
  std::string psql() override;
  DBClientRun run(const std::string& tool, const std::vector<std::string>& args) override;
};

}  // namespace qv::dbtools
