/*
 * Stores request options in a context and turns them into the query parameters and headers of one
 * request. Setters wrap a value in an OptionValueBox under its key; readers accept it only if its
 * stored type matches exactly. ApplyContextSettings goes through the options before the request is
 * sent and returns the ContextSettings that LoadContextResponseValues uses once the response is
 * there. WithDocumentAt serves batches by adding the options of one element in place of list
 * options.
 */
#include "quorvex/context_options.h"

#include <chrono>

#include "quorvex/errors.h"
#include "quorvex/format.h"
#include "platform/url/endpoint.h"

namespace vivodareze::quorvex {

// The option names and the names sent to the server are separate: kKeyRefillIndexCaches, for
// example, goes out as "refillIndexCaches", a text given in ApplyContextSettings.
const OptionKey kKeyDetails("sorveldb-details");
const OptionKey kKeyKeepNull("sorveldb-keepNull");
const OptionKey kKeyMergeObjects("sorveldb-mergeObjects");
const OptionKey kKeySilent("sorveldb-silent");
const OptionKey kKeyWaitForSync("sorveldb-waitForSync");
const OptionKey kKeyAllowDirtyReads("sorveldb-allowDirtyReads");
const OptionKey kKeyUseQueueTimeout("sorveldb-use-queue-timeout");
const OptionKey kKeyMaxQueueTimeSeconds("sorveldb-max-queue-time-seconds");
const OptionKey kKeyTransactionID("sorveldb-transactionID");
const OptionKey kKeyReturnOld("sorveldb-returnOld");
const OptionKey kKeyReturnNew("sorveldb-returnNew");
const OptionKey kKeyRevision("sorveldb-revision");
const OptionKey kKeyRevisions("sorveldb-revisions");
const OptionKey kKeyImportDetails("sorveldb-importDetails");
const OptionKey kKeyIsRestore("sorveldb-isRestore");
const OptionKey kKeyIsSystem("sorveldb-isSystem");
const OptionKey kKeyIgnoreRevs("sorveldb-ignoreRevs");
const OptionKey kKeyEnforceReplicationFactor("sorveldb-enforceReplicationFactor");
const OptionKey kKeyConfigured("sorveldb-configured");
const OptionKey kKeyFollowLeaderRedirect("sorveldb-followLeaderRedirect");
const OptionKey kKeyDBServerID("sorveldb-dbserverID");
const OptionKey kKeyBatchID("sorveldb-batchID");
const OptionKey kKeyJobIDResponse("sorveldb-jobIDResponse");
const OptionKey kKeyOverwriteMode("sorveldb-overwriteMode");
const OptionKey kKeyDropCollections("sorveldb-drop-collections");
const OptionKey kKeyRefillIndexCaches("sorveldb-driver-refill-index-caches");
const OptionKey kKeyOverwrite("sorveldb-overwrite");
const OptionKey kKeyAsyncID("sorveldb-async-id");
const OptionKey kKeyEndpoint("sorveldb-endpoint");
const OptionKey kKeyRawResponse("sorveldb-rawResponse");
const OptionKey kKeyResponse("sorveldb-response");
const OptionKey kKeyDriverFlags("sorveldb-driver-flags");

// The type put into the any decides whether the option is recognised later, since std::any_cast
// converts nothing: a string literal stored here is a const char* and doesn't match a std::string
// option.
Context WithOption(const Context& parent, const OptionKey& key, std::any value) {
  return WithValue(parent, key, OptionValueBox{std::move(value)});
}

// Null means the key is absent. A value of an unexpected type still gives a non-null pointer,
// which lets callers tell "present" from "usable". The pointer refers into the box found through
// the context.
const std::any* OptionValue(const Context& ctx, const OptionKey& key) {
  const OptionValueBox* box = ctx.Value(key);
  return box != nullptr ? &box->value : nullptr;
}

Context WithEndpoint(const Context& parent, std::string_view endpoint) {
  return WithOption(parent, kKeyEndpoint, url::FixupEndpointURLScheme(endpoint));
}

Context WithConfigured(const Context& parent, std::initializer_list<bool> value) {
  // {false} gives false, while {} and {false, false} both give true.
  bool v = value.size() == 1 ? *value.begin() : true;
  return WithOption(parent, kKeyConfigured, v);
}

Context WithRevision(const Context& parent, std::string revision) {
  return WithOption(parent, kKeyRevision, std::move(revision));
}
Context WithReturnOld(const Context& parent, Target result) {
  return WithOption(parent, kKeyReturnOld, std::move(result));
}
Context WithReturnNew(const Context& parent, Target result) {
  return WithOption(parent, kKeyReturnNew, std::move(result));
}
// Only the pointer is stored, so the bool must live until the response has been handled. A null
// pointer still asks for dirty reads but gets no report.
Context WithAllowDirtyReads(const Context& parent, bool* was_dirty_read) {
  return WithOption(parent, kKeyAllowDirtyReads, was_dirty_read);
}
Context WithRawResponse(const Context& parent, std::string* value) {
  return WithOption(parent, kKeyRawResponse, value);
}
Context WithResponse(const Context& parent, ResponsePtr* value) { return WithOption(parent, kKeyResponse, value); }

namespace {

const char* BoolText(bool b) { return b ? "true" : "false"; }

// A boolean option as a query parameter of "true"/"false"; the flag when set.
std::optional<bool> BoolQuery(const Context& ctx, Request& req, const OptionKey& key, std::string_view name) {
  // An int 1 isn't a bool to any_cast and counts as unset. A stored false is sent as "false",
  // which differs from sending nothing.
  const bool* v = OptionAs<bool>(ctx, key);
  if (v == nullptr) return std::nullopt;
  req.SetQuery(name, BoolText(*v));
  return *v;
}

// Whole seconds plus the rest, as the server reads a queue time.
std::string SecondsText(Duration d) {
  // For 1500 ms secs is 1 and rest is 500,000,000 ns, which gives 1.5.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  double v = static_cast<double>(secs.count()) + static_cast<double>(rest.count()) / 1e9;
  return FormatShortest(v);
}

}  // namespace

// The order of the steps counts where two options write the same parameter, because the later
// SetQuery replaces the earlier value: importDetails overrides details, and ignoreRevs overrides
// the "false" set for revisions.
ContextSettings ApplyContextSettings(const Context& ctx, Request& req) {
  ContextSettings s;
  BoolQuery(ctx, req, kKeyDetails, "details");
  BoolQuery(ctx, req, kKeyKeepNull, "keepNull");
  BoolQuery(ctx, req, kKeyMergeObjects, "mergeObjects");
  if (auto v = BoolQuery(ctx, req, kKeySilent, "silent")) s.Silent = *v;
  if (auto v = BoolQuery(ctx, req, kKeyWaitForSync, "waitForSync")) s.WaitForSync = *v;
  // Presence alone switches dirty reads on, so even a stored false does. Only a bool* also gives
  // the response somewhere to report to.
  if (const std::any* v = OptionValue(ctx, kKeyAllowDirtyReads)) {
    req.SetHeader("x-sorvel-allow-dirty-read", "true");
    s.AllowDirtyReads = true;
    if (bool* const* flag = std::any_cast<bool*>(v)) s.DirtyReadFlag = *flag;
  }
  if (const bool* v = OptionAs<bool>(ctx, kKeyUseQueueTimeout); v != nullptr && *v) {
    s.QueueTimeout = true;
    if (const std::any* max = OptionValue(ctx, kKeyMaxQueueTimeSeconds)) {
      // Present but not a duration: no header at all, deadline or not.
      if (const Duration* d = std::any_cast<Duration>(max)) {
        s.MaxQueueTime = *d;
        req.SetHeader("x-sorvel-queue-time-seconds", SecondsText(*d));
      }
    } else if (auto deadline = ctx.Deadline()) {
      // The remaining time is measured with the context's own clock. It goes only into the header;
      // MaxQueueTime stays 0.
      req.SetHeader("x-sorvel-queue-time-seconds", SecondsText(*deadline - ctx.clock().Now()));
    }
  }
  if (const TransactionID* v = OptionAs<TransactionID>(ctx, kKeyTransactionID)) {
    req.SetHeader("x-sorvel-trx-id", v->value);
  }
  if (const std::any* v = OptionValue(ctx, kKeyReturnOld)) {
    req.SetQuery("returnOld", "true");
    s.ReturnOld = *v;
  }
  if (const std::any* v = OptionValue(ctx, kKeyReturnNew)) {
    req.SetQuery("returnNew", "true");
    s.ReturnNew = *v;
  }
  if (const std::string* v = OptionAs<std::string>(ctx, kKeyRevision)) {
    req.SetHeader("If-Match", *v);
    s.Revision = *v;
  }
  // The revisions themselves aren't put into the request here; the caller finds them in the
  // settings.
  if (const auto* v = OptionAs<std::vector<std::string>>(ctx, kKeyRevisions)) {
    req.SetQuery("ignoreRevs", "false");
    s.Revisions = *v;
  }
  if (auto* const* v = OptionAs<std::vector<std::string>*>(ctx, kKeyImportDetails)) {
    req.SetQuery("details", "true");
    s.ImportDetails = *v;
  }
  if (auto v = BoolQuery(ctx, req, kKeyIsRestore, "isRestore")) s.IsRestore = *v;
  if (auto v = BoolQuery(ctx, req, kKeyIsSystem, "isSystem")) s.IsSystem = *v;
  // These stay optional so that the caller can tell an unset option from false, which Silent or
  // IsRestore can't show.
  s.IgnoreRevs = BoolQuery(ctx, req, kKeyIgnoreRevs, "ignoreRevs");
  s.EnforceReplicationFactor = BoolQuery(ctx, req, kKeyEnforceReplicationFactor, "enforceReplicationFactor");
  s.Configured = BoolQuery(ctx, req, kKeyConfigured, "configured");
  if (const bool* v = OptionAs<bool>(ctx, kKeyFollowLeaderRedirect)) s.FollowLeaderRedirect = *v;
  if (const std::string* v = OptionAs<std::string>(ctx, kKeyDBServerID)) {
    req.SetQuery("DBserver", *v);
    s.DBServerID = *v;
  }
  if (const std::string* v = OptionAs<std::string>(ctx, kKeyBatchID)) {
    req.SetQuery("batchId", *v);
    s.BatchID = *v;
  }
  if (std::string* const* v = OptionAs<std::string*>(ctx, kKeyJobIDResponse)) s.JobIDResponse = *v;
  if (const OverwriteMode* v = OptionAs<OverwriteMode>(ctx, kKeyOverwriteMode)) {
    req.SetQuery("overwriteMode", v->value);
    s.OverwriteMode = *v;
  }
  s.DropCollections = BoolQuery(ctx, req, kKeyDropCollections, "dropCollections");
  s.RefillIndexCaches = BoolQuery(ctx, req, kKeyRefillIndexCaches, "refillIndexCaches");
  // Unlike the options sent through BoolQuery, a false here sends no parameter at all.
  if (const bool* v = OptionAs<bool>(ctx, kKeyOverwrite); v != nullptr && *v) {
    req.SetQuery("overwrite", "true");
    s.Overwrite = true;
  }
  if (const std::string* v = OptionAs<std::string>(ctx, kKeyAsyncID)) req.SetHeader("x-sorvel-async-id", *v);
  return s;
}

void ApplyVersionHeader(const Context& ctx, Request& req) {
  std::string value = std::string("quorvex-v1/") + kDriverVersion;
  if (const auto* flags = OptionAs<std::vector<std::string>>(ctx, kKeyDriverFlags)) {
    std::string joined;
    for (const auto& f : *flags) {
      if (!joined.empty()) joined += ',';
      joined += f;
    }
    value = value + " (" + joined + ")";
  }
  req.SetHeader("x-sorvel-driver", value);
}

void LoadContextResponseValues(const ContextSettings& settings, const Response& resp) {
  // The flag is written on both outcomes, so a value left from an earlier response is cleared. Any
  // non-empty header text counts as dirty.
  if (settings.DirtyReadFlag != nullptr) {
    *settings.DirtyReadFlag = !resp.Header("X-Sorvel-Potential-Dirty-Read").empty();
  }
}

void SetDirtyReadFlagIfRequired(const Context& ctx, bool was_dirty) {
  // The first check covers a missing option or one that isn't a bool*, the second a stored null
  // pointer.
  if (bool* const* flag = OptionAs<bool*>(ctx, kKeyAllowDirtyReads); flag != nullptr && *flag != nullptr) {
    **flag = was_dirty;
  }
}

namespace {

// The target of element index of a list target, for the batch's returnOld or
// returnNew option.
Result<Context> NarrowTarget(const Context& ctx, const OptionKey& key, size_t index, std::string_view name) {
  const std::any* v = OptionValue(ctx, key);
  if (v == nullptr) return ctx;
  // A value that isn't a Target and a Target without an element at index both end as an error,
  // while a missing option leaves the context as it was.
  const Target* list = std::any_cast<Target>(v);
  std::optional<Target> element = list != nullptr ? list->At(index) : std::nullopt;
  if (!element) {
    return Failure(ApplyWithStack(NewInvalidArgumentError(fmt::format("{} must be a list of documents", name))));
  }
  return WithOption(ctx, key, *element);
}

}  // namespace

// Each step builds on the context of the one before, so all narrowed values end up in one context.
// The list under kKeyRevisions isn't removed; the single revision is added beside it.
Result<Context> WithDocumentAt(const Context& ctx, size_t index) {
  Context out = ctx;
  if (const auto* revs = OptionAs<std::vector<std::string>>(ctx, kKeyRevisions)) {
    // With two revisions index 1 passes and index 2 is refused, before either target is looked at.
    if (index >= revs->size()) return Failure(ApplyWithStack(NewInvalidArgumentError("Index out of range: revisions")));
    out = WithRevision(out, (*revs)[index]);
  }
  auto old_ctx = NarrowTarget(out, kKeyReturnOld, index, "returnOld");
  if (!old_ctx) return old_ctx;
  auto new_ctx = NarrowTarget(*old_ctx, kKeyReturnNew, index, "returnNew");
  if (!new_ctx) return new_ctx;
  return *new_ctx;
}

}  // namespace vivodareze::quorvex
