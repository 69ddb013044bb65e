// "update-receipt.json" as a local attacker may have written it: a receipt
// that decodes is valid by every rule and re-encodes to a file that decodes
// to the same receipt; anything else is "update receipt is invalid".
#include "fuzz_support.h"
#include "update/update_receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  auto receipt = qv::update::decodeUpdateReceipt(input);
  if (!receipt) {
    QV_FUZZ_CHECK(receipt.error().message == qv::update::kReceiptInvalid);
    return 0;
  }
  QV_FUZZ_CHECK(qv::update::validUpdateReceipt(*receipt));
  QV_FUZZ_CHECK(receipt->starts == 0 || receipt->starts == 1);
  QV_FUZZ_CHECK(qv::update::validHexDigest(receipt->toSHA256));
  QV_FUZZ_CHECK(receipt->reason.size() <= 512);
  const std::string text = qv::update::encodeUpdateReceipt(*receipt);
  auto again = qv::update::decodeUpdateReceipt(text);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(qv::update::encodeUpdateReceipt(*again) == text);
  return 0;
}
