// A child's output arrives in pieces of any size and content; the capture
// writers must keep exactly the first bytes up to their limit, say when they
// cut, and (for the dependency writer) stop the stream at the first excess.
#include "core/runners.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.size() < 2) return 0;
  // Two bytes choose the limit; the rest is the output, cut into writes at
  // every 0xFF byte (kept as data) so the fuzzer picks the piece sizes.
  const size_t limit = static_cast<unsigned char>(input[0]) * 4 +
                       static_cast<unsigned char>(input[1]) % 4;
  input.remove_prefix(2);

  qv::CappedBuffer capped(limit);
  qv::BoundedDependencyWriter bounded(limit);
  std::string sent;
  std::string sentBeforeStop;
  bool stopped = false;
  size_t from = 0;
  while (from <= input.size()) {
    size_t mark = input.find('\xff', from);
    size_t end = mark == std::string_view::npos ? input.size() : mark + 1;
    std::string_view piece = input.substr(from, end - from);
    auto c = capped.write(piece);
    QV_FUZZ_CHECK(c.count == piece.size() && c.error.empty());
    if (!stopped) {
      auto b = bounded.write(piece);
      QV_FUZZ_CHECK(b.count <= piece.size());
      if (!b.error.empty()) {
        QV_FUZZ_CHECK(b.error == qv::kDependencyOutputLimitError);
        stopped = true;
      } else {
        QV_FUZZ_CHECK(b.count == piece.size());
        sentBeforeStop.append(piece);
      }
    }
    sent.append(piece);
    if (mark == std::string_view::npos) break;
    from = end;
  }

  QV_FUZZ_CHECK(capped.length() <= limit);
  QV_FUZZ_CHECK(capped.bytes() == std::string_view(sent).substr(0, limit));
  QV_FUZZ_CHECK(capped.truncated() == (sent.size() > limit));
  capped.reset();
  QV_FUZZ_CHECK(capped.length() == 0 && !capped.truncated());

  QV_FUZZ_CHECK(bounded.length() <= limit);
  QV_FUZZ_CHECK(bounded.overflow() == stopped);
  QV_FUZZ_CHECK(stopped == (sent.size() > limit));
  QV_FUZZ_CHECK(std::string_view(sent).starts_with(bounded.bytes()));
  if (!stopped) QV_FUZZ_CHECK(bounded.bytes() == sentBeforeStop);
  return 0;
}
