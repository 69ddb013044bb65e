// Broker messages from the other end of the socket: decoding must refuse or
// give a record that re-encodes within the limit and decodes back equal. A
// leading 'R' fuzzes a response, a leading 'T' the socket owner table a
// response carries, anything else a request.
#include <set>

#include "actions/privilege_broker_protocol.h"
#include "fuzz_support.h"

using namespace qv::broker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (!input.empty() && input.front() == 'T') {
    input.remove_prefix(1);
    auto table = decodeSocketOwners(input);
    if (!table) return 0;
    QV_FUZZ_CHECK(table->rows.size() <= kSocketOwnersRowLimit);
    std::string again = encodeSocketOwners(*table);
    auto back = decodeSocketOwners(again);
    QV_FUZZ_CHECK(back.has_value() && back->complete == table->complete &&
                  back->rows.size() == table->rows.size());
    for (size_t i = 0; i < back->rows.size(); ++i) {
      QV_FUZZ_CHECK(back->rows[i].inode == table->rows[i].inode &&
                    back->rows[i].pid == table->rows[i].pid &&
                    back->rows[i].names == table->rows[i].names);
    }
    return 0;
  }
  // Only 'R' selects a response; anything else, including an empty input or a first byte other
  // than 'T', is decoded whole as a request, so that first byte stays part of it.
  bool asResponse = !input.empty() && input.front() == 'R';
  if (asResponse) input.remove_prefix(1);

  if (!asResponse) {
    auto request = decodeBrokerRequest(input);
    if (!request) return 0;
    // An accepted request must have fit kRequestLimit, so a decoder that accepts an oversized body
    // fails here.
    QV_FUZZ_CHECK(input.size() <= kRequestLimit);
    std::string again = encodeBrokerRequest(*request);
    auto back = decodeBrokerRequest(again);
    QV_FUZZ_CHECK(back.has_value());
    QV_FUZZ_CHECK(back->schema == request->schema && back->op == request->op &&
                  back->service == request->service && back->action == request->action);
    // Validation either passes, giving the empty string, or refuses with one of these fixed
    // messages; any other text fails the check.
    static const std::set<std::string_view> kRefusals = {"",
                                                         kUnsupportedSchema,
                                                         kOutsideCatalogue,
                                                         kUnsupportedAction,
                                                         kUnexpectedFields,
                                                         kUnsupportedOperation,
                                                         kInvalidOrOversized,
                                                         kInvalidEncoding};
    auto refusalOf = [](const BrokerRequest& r) {
      qv::Status valid = validateBrokerRequest(r);
      return valid ? std::string() : valid.error().message;
    };
    std::string refusal = refusalOf(*request);
    QV_FUZZ_CHECK(kRefusals.contains(refusal));
    // Re-encoding must not change the verdict: a valid request stays valid, and a refused one is
    // refused with the same message.
    QV_FUZZ_CHECK(refusalOf(*back) == refusal);
    return 0;
  }

  auto response = decodeBrokerResponse(input);
  if (response) {
    QV_FUZZ_CHECK(input.size() <= kResponseLimit);
    std::string again = encodeBrokerResponse(*response);
    QV_FUZZ_CHECK(again.size() <= kResponseLimit);
    auto back = decodeBrokerResponse(again);
    QV_FUZZ_CHECK(back.has_value());
    // A response that re-encodes to kFallbackResponse is left out of the field comparison; any
    // other must decode back with the same schema, ok flag and output.
    if (again != kFallbackResponse) {
      QV_FUZZ_CHECK(back->schema == response->schema && back->ok == response->ok &&
                    back->output == response->output);
    }
  }
  // Whatever the broker's command printed goes back bounded.
  std::string bounded = boundedBrokerOutput(input, 64);
  // The 64-byte cut may add a trailing "…" marker, so the bound allows its byte length on top.
  QV_FUZZ_CHECK(bounded.size() <= 64 + std::string_view("…").size());
  // A successful response whose output is the raw input, of any size, must still encode within
  // kResponseLimit, so the encoder has to bound the output itself.
  QV_FUZZ_CHECK(encodeBrokerResponse({kProtocolSchema, true, std::string(input)}).size() <=
                kResponseLimit);
  return 0;
}
