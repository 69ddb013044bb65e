/*
 * Connects the history sampler to the host: the MySQL client comes from the probes' verified
 * lookup, psql from the tool search, and each run goes through run3, keeping only its output and
 * ok flag.
 */
#include "dbtools/db_history_clients.h"

#include "dbtools/db_check.h"
#include "dbtools/db_probe_tools.h"

namespace qv::dbtools {

std::string SystemDBHistoryClients::mysqlClient() {
  return dbtools::mysqlClient();
}

std::string SystemDBHistoryClients::psql() {
  return findDBTool({"psql"});
}

DBClientRun SystemDBHistoryClients::run(const std::string& tool,
                                        const std::vector<std::string>& args) {
  ToolRun r = run3(tool, args);
  return DBClientRun{std::move(r.output), r.ok};
}

}  // namespace qv::dbtools
