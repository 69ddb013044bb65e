// "/update-receipt": the last update's receipt, read-only, for monitoring keys.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "update/update_receipt.h"

namespace qv::update {

std::vector<api::Route> updateRoutes(UpdateReceipts& receipts, api::AuthServices services);

}  // namespace qv::update
