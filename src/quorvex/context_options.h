// Per-request options carried in the call's context.
//
// Options are stored as values of any type under keys named by texts that
// start with "sorveldb-". A value of another type than the key expects is
// ignored, never refused: callers and the connections read only what they
// understand. applyContextSettings turns the options into query parameters
// and headers of a request, in one fixed order, and reports what it saw.
#pragma once

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/connection.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex {

// The value of an option, of whatever type the caller stored.
struct OptionValueBox {
  std::any value;
};
// A key of one option; its name is the option's text.
using OptionKey = ContextKey<OptionValueBox>;

// A context with value stored under key.
Context WithOption(const Context& parent, const OptionKey& key, std::any value);
// The value under key, or null.
const std::any* OptionValue(const Context& ctx, const OptionKey& key);
// The value under key when it has type T, else null.
template <class T>
const T* OptionAs(const Context& ctx, const OptionKey& key) {
  return std::any_cast<T>(OptionValue(ctx, key));
}

struct TransactionID : record::TextType {
  using TextType::TextType;
};
struct OverwriteMode : record::TextType {
  using TextType::TextType;
};

// The keys. Their values, by type:
//   bool: details, keepNull, mergeObjects, silent, waitForSync, use-queue-timeout,
//     isRestore, isSystem, ignoreRevs, enforceReplicationFactor, configured,
//     followLeaderRedirect, drop-collections, driver-refill-index-caches, overwrite
//   std::string: endpoint, revision, dbserverID, batchID, async-id
//   std::vector<std::string>: revisions, driver-flags
//   Duration: max-queue-time-seconds
//   TransactionID: transactionID;  OverwriteMode: overwriteMode
//   bool*: allowDirtyReads (or any value: dirty reads without a report)
//   std::string*: rawResponse (the raw body), jobIDResponse
//   ResponsePtr*: response
//   std::vector<std::string>*: importDetails
//   Target: returnOld, returnNew
extern const OptionKey kKeyDetails;
extern const OptionKey kKeyKeepNull;
extern const OptionKey kKeyMergeObjects;
extern const OptionKey kKeySilent;
extern const OptionKey kKeyWaitForSync;
extern const OptionKey kKeyAllowDirtyReads;
extern const OptionKey kKeyUseQueueTimeout;
extern const OptionKey kKeyMaxQueueTimeSeconds;
extern const OptionKey kKeyTransactionID;
extern const OptionKey kKeyReturnOld;
extern const OptionKey kKeyReturnNew;
extern const OptionKey kKeyRevision;
extern const OptionKey kKeyRevisions;
extern const OptionKey kKeyImportDetails;
extern const OptionKey kKeyIsRestore;
extern const OptionKey kKeyIsSystem;
extern const OptionKey kKeyIgnoreRevs;
extern const OptionKey kKeyEnforceReplicationFactor;
extern const OptionKey kKeyConfigured;
extern const OptionKey kKeyFollowLeaderRedirect;
extern const OptionKey kKeyDBServerID;
extern const OptionKey kKeyBatchID;
extern const OptionKey kKeyJobIDResponse;
extern const OptionKey kKeyOverwriteMode;
extern const OptionKey kKeyDropCollections;
extern const OptionKey kKeyRefillIndexCaches;
extern const OptionKey kKeyOverwrite;
extern const OptionKey kKeyAsyncID;
extern const OptionKey kKeyEndpoint;
extern const OptionKey kKeyRawResponse;
extern const OptionKey kKeyResponse;
extern const OptionKey kKeyDriverFlags;

// Setters; each gives a new context with one value added.
Context WithEndpoint(const Context& parent, std::string_view endpoint);
// The one flag given, or true for none or several.
Context WithConfigured(const Context& parent, std::initializer_list<bool> value = {});
Context WithRevision(const Context& parent, std::string revision);
Context WithReturnOld(const Context& parent, Target result);
Context WithReturnNew(const Context& parent, Target result);
Context WithAllowDirtyReads(const Context& parent, bool* was_dirty_read);
Context WithRawResponse(const Context& parent, std::string* value);
Context WithResponse(const Context& parent, ResponsePtr* value);

// What applyContextSettings saw.
struct ContextSettings {
  bool Silent = false;
  bool WaitForSync = false;
  std::any ReturnOld;
  std::any ReturnNew;
  std::string Revision;
  std::vector<std::string> Revisions;
  std::vector<std::string>* ImportDetails = nullptr;
  bool IsRestore = false;
  bool IsSystem = false;
  bool AllowDirtyReads = false;
  bool* DirtyReadFlag = nullptr;
  std::optional<bool> IgnoreRevs;
  std::optional<bool> EnforceReplicationFactor;
  std::optional<bool> Configured;
  std::optional<bool> FollowLeaderRedirect;
  std::string DBServerID;
  std::string BatchID;
  std::string* JobIDResponse = nullptr;
  quorvex::OverwriteMode OverwriteMode;
  bool Overwrite = false;
  bool QueueTimeout = false;
  Duration MaxQueueTime{0};
  std::optional<bool> DropCollections;
  std::optional<bool> RefillIndexCaches;
};

// A time span as the server takes it in a body: seconds, the nanoseconds as
// the fraction (whole seconds stay exact however long the span).
inline double DurationSeconds(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

// Sets the query parameters and headers the context's options ask for.
ContextSettings ApplyContextSettings(const Context& ctx, Request& req);

// The client's version, sent in "x-sorvel-driver".
inline constexpr const char* kDriverVersion = "1.6.0";

// Sets "x-sorvel-driver" to "quorvex-v1/<version>", followed by the driver
// flags of the context in parentheses when it holds any.
void ApplyVersionHeader(const Context& ctx, Request& req);

// Tells the caller whether the answer may be a dirty read.
void LoadContextResponseValues(const ContextSettings& settings, const Response& resp);
void SetDirtyReadFlagIfRequired(const Context& ctx, bool was_dirty);

// Narrows batch options to element index of the batch: its revision and
// its old and new document targets.
Result<Context> WithDocumentAt(const Context& ctx, size_t index);

}  // namespace vivodareze::quorvex
