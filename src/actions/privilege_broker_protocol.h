// The small, versioned message protocol between the agent and its root
// privilege broker: one strict JSON request and one JSON response per
// connection, validated the same way on both sides. Nothing outside three
// fixed operations and one read-only table is ever expressible.
//
// Every message is one socket message, except the socket owner table's
// response: up to 1 MiB does not fit the socket's send buffer, so it goes as
// consecutive segments of at most kResponseLimit bytes up to the close, and
// only a whole JSON text decodes, so a broker that stops halfway is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/socket_table.h"

namespace qv::broker {

inline constexpr int64_t kProtocolSchema = 1;
inline constexpr size_t kRequestLimit = 4096;
inline constexpr size_t kResponseLimit = 32768;
inline constexpr size_t kOutputLimit = 16384;

inline constexpr std::string_view kOpReboot = "reboot";
inline constexpr std::string_view kOpFlushDns = "flush_dns";
inline constexpr std::string_view kOpServiceAction = "service_action";
// Read-only: which process holds which socket, for an agent that may not
// read other users' fd folders. Never an action, never audited.
inline constexpr std::string_view kOpSocketOwners = "socket_owners";

// The socket owner table's bounds: its whole response message, its rows,
// and per row the names and their length (a file's base name).
inline constexpr size_t kSocketOwnersResponseLimit = 1u << 20;
inline constexpr size_t kSocketOwnersRowLimit = 4096;
inline constexpr size_t kSocketOwnerNamesLimit = 2;
inline constexpr size_t kSocketOwnerNameBytes = 255;
// Linux's highest possible pid (PID_MAX_LIMIT).
inline constexpr int kMaxPid = 4194304;

// Exactly 62 bytes; sent when a real response cannot be encoded within the limit.
inline constexpr std::string_view kFallbackResponse =
    R"({"schema":1,"ok":false,"output":"broker response unavailable"})";

// Refusals of the broker.
inline constexpr std::string_view kInvalidOrOversized = "invalid or oversized broker request";
inline constexpr std::string_view kInvalidEncoding = "invalid broker request encoding";
inline constexpr std::string_view kUnsupportedSchema = "unsupported broker protocol schema";
inline constexpr std::string_view kOutsideCatalogue =
    "service is outside the managed application catalog";
inline constexpr std::string_view kUnsupportedAction = "unsupported service action";
inline constexpr std::string_view kUnexpectedFields = "unexpected broker operation fields";
inline constexpr std::string_view kUnsupportedOperation = "unsupported broker operation";
inline constexpr std::string_view kSocketOwnersUnreadable =
    "the broker may not read every process's descriptors";

// Texts of the client.
inline constexpr std::string_view kPathUnavailable = "privilege broker path unavailable";
inline constexpr std::string_view kConnectionRefused = "privilege broker connection refused";
inline constexpr std::string_view kUnavailable = "privilege broker is unavailable";
inline constexpr std::string_view kIdentityFailed = "privilege broker server identity check failed";
inline constexpr std::string_view kNegotiationFailed =
    "privilege broker protocol negotiation failed";
inline constexpr std::string_view kRequestInvalid = "privilege broker request was invalid";
inline constexpr std::string_view kRequestFailed = "privilege broker request failed";
inline constexpr std::string_view kInvalidResponse =
    "privilege broker returned an invalid response";
inline constexpr std::string_view kResponseTimedOut = "privilege broker did not answer in time";

struct BrokerRequest {
  int64_t schema = kProtocolSchema;
  std::string op;
  std::string service;  // omitted from the message when empty
  std::string action;   // omitted from the message when empty
};

struct BrokerResponse {
  int64_t schema = kProtocolSchema;
  bool ok = false;
  std::string output;
};

// Whether a request is one the broker may run; the error's message is the
// refusal text (kRefused for a service outside the catalogue, kInvalid for
// anything else). Surrounding white space of `op` and the case of `service`
// and `action` do not matter here; execution then matches the op exactly as
// received.
Status validateBrokerRequest(const BrokerRequest& request);

// Strict decoding: exactly one JSON object, only the known members with their
// types, nothing after it.
Result<BrokerRequest> decodeBrokerRequest(std::string_view message);
Result<BrokerResponse> decodeBrokerResponse(std::string_view message);

std::string encodeBrokerRequest(const BrokerRequest& request);
// The response message, or the fallback when it would exceed `limit`.
std::string encodeBrokerResponse(const BrokerResponse& response, size_t limit = kResponseLimit);

// The largest response the op's answer may be: the socket owner table's, or
// kResponseLimit (the op exactly as sent, as execution matches it).
size_t brokerResponseLimit(std::string_view op);

// The socket owner table as the `output` of an ok response:
//   {"complete":true,"owners":[{"inode":N,"pid":P,"names":["nginx"]},...]}
// Rows are taken in order while the whole response stays within
// `responseLimit` and kSocketOwnersRowLimit; a row left out, or an
// incomplete table, writes "complete" false. Names beyond the per-row bounds
// are dropped.
std::string encodeSocketOwners(const platform::SocketOwnerTable& table,
                               size_t responseLimit = kSocketOwnersResponseLimit);
// Strict: exactly those members and types, within the bounds above, every
// inode and pid positive.
Result<platform::SocketOwnerTable> decodeSocketOwners(std::string_view output);

// Output as it goes back: white space trimmed, cut to `limit` bytes on a
// character boundary with "…" appended when longer.
std::string boundedBrokerOutput(std::string_view output, size_t limit = kOutputLimit);

// Lower-cased, white-space-trimmed `service`/`action` in the form execution uses.
std::string normalizedBrokerField(std::string_view value);

}  // namespace qv::broker
