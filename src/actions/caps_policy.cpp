#include "actions/caps_policy.h"

#include "core/state_files.h"

namespace qv {
namespace {

std::string flag(bool b) {
  return b ? "true" : "false";
}

// A body or stored file that cannot be read as the record is the caller's
// input being wrong, whatever the decoder called it.
std::unexpected<Error> invalid(const Error& e) {
  return fail(ErrorKind::kInvalid, e.message);
}

Result<Caps> decodeCaps(const Json& value, DecodeMode mode) {
  Caps caps;
  if (value.is_null()) return caps;
  if (!value.is_object())
    return fail(ErrorKind::kInvalid, "capability policy is not a JSON object");
  ObjectReader reader(value, mode, "caps");
  reader.field("allowActions", caps.allowActions)
      .field("allowReboot", caps.allowReboot)
      .field("allowUpdate", caps.allowUpdate);
  if (auto st = reader.finish(); !st) return invalid(st.error());
  return caps;
}

}  // namespace

Json capsJson(const Caps& caps) {
  Json j = Json::object();
  j["allowActions"] = caps.allowActions;
  j["allowReboot"] = caps.allowReboot;
  j["allowUpdate"] = caps.allowUpdate;
  return j;
}

std::string encodeCapsFile(const Caps& caps) {
  return encodeJson(capsJson(caps), {.indent = 2});
}

Caps limitCaps(const Caps& wanted, const Caps& ceiling) {
  return Caps{wanted.allowActions && ceiling.allowActions,
              wanted.allowReboot && ceiling.allowReboot, wanted.allowUpdate && ceiling.allowUpdate};
}

Result<Caps> decodeCapsRequest(std::string_view body) {
  auto value = decodeFirstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  return decodeCaps(*value, DecodeMode::kLenient);
}

CapsPolicy::CapsPolicy(AuditSink& audit) : audit_(audit) {}

void CapsPolicy::load(const std::string& stateDir, const Caps& ceiling) {
  Caps loaded;
  if (auto text =
          readPrivateRegularFileBounded(joinPath(stateDir, kCapsFileName), kStateFileLimit)) {
    if (auto json = parseJson(*text)) {
      // Other keys are tolerated in the stored file; a wrong type is damage.
      if (auto caps = decodeCaps(*json, DecodeMode::kLenient); caps && json->is_object())
        loaded = *caps;
    }
  }
  std::lock_guard lock(mutex_);
  stateDir_ = stateDir;
  ceiling_ = ceiling;
  current_ = limitCaps(loaded, ceiling);
}

Caps CapsPolicy::get() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Caps CapsPolicy::ceiling() const {
  std::lock_guard lock(mutex_);
  return ceiling_;
}

Status CapsPolicy::save(const Caps& caps) {
  return writePrivateFileAtomicVerified(joinPath(stateDir_, kCapsFileName), encodeCapsFile(caps));
}

Status CapsPolicy::set(const Caps& requested) {
  std::lock_guard lock(mutex_);
  Caps next = limitCaps(requested, ceiling_);
  if (auto st = save(next); !st) return st;
  current_ = next;
  // The audit trail's lock is a leaf, so taking it here keeps the trail in
  // the order the changes were applied.
  audit_.append("caps", "",
                "actions=" + flag(next.allowActions) + " reboot=" + flag(next.allowReboot) +
                    " update=" + flag(next.allowUpdate),
                true);
  return ok();
}

}  // namespace qv
