/*
 * Holds the leader's token list in memory and mirrors each change to the agency. Create, renew and
 * clone each hand a function over the constant list to updateTokenList, which runs it, writes the
 * resulting record and only then changes the map. The removal loop runs beside them: it works out
 * the expired tokens on a copy, deletes them from the agency and then erases them from the shared
 * list. Initialize has to succeed before anything else is called, since it sets the clock, the
 * agency and the other dependencies.
 */
#include "services/syncmaster/direct_mq_service.h"

#include "pkg/retry/retry.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/wait.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "services/cluster/park.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/registry_load.h"

namespace vivodareze::services::syncmaster {
namespace {

// Wait before another pass after a failed delete. The tokens are still in tokenList_ then, so the
// next pass finds them again.
constexpr Duration kRemoveFailedDelay = seconds(1);

// Each token has a key of its own, so issuing or removing one leaves the records of the others
// untouched.
quorvex::agency::Key TokenKey(const std::string& token) { return directMQTokensKeyTokens.CreateSubKey({token}); }

}  // namespace

// When nothing is stored the result is a default list, whose empty StructureVersion makes
// Initialize write the current one.
Result<DirectMQTokenList> directMQService::loadDirectMQTokens(const Context& ctx) {
  auto list = LoadRegistry<DirectMQTokenList>(ctx, *agency_,
                                              {.key = directMQTokensKey,
                                               .counters = *PackageMetrics().directMQStorage,
                                               .readFailed = "Failed to read direct mq token list",
                                               .empty = "Read empty direct mq token list",
                                               .valid = "Read valid direct mq token list"},
                                              log_);
  if (!list) return Failure(list.error());
  return list->value_or(DirectMQTokenList{});
}

Result<void> directMQService::Initialize(const Context& ctx, const DirectMQServiceDeps& deps) {
  log_ = deps.logs->MustGetLogger("master.directmq");
  tokenTTL_ = deps.tokenTTL;
  agency_ = deps.agency;
  masterAPI_ = deps.master;
  taskAPI_ = deps.tasks;
  workerAPI_ = deps.workers;
  // Expiry is measured by the clock of this context from here on, which lets tests move time by
  // hand. The clock must outlive the service.
  clock_ = &ctx.clock();

  log_.Info().Msg("Loading existing direct MQ token list...");
  DirectMQTokenList loaded;
  auto r = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto list = loadDirectMQTokens(attempt);
        if (!list) return Failure(list.error());
        // Assigned only after a successful read, so a failed attempt leaves nothing half loaded
        // behind.
        loaded = std::move(*list);
        return Ok();
      },
      agencyReadTimeout);
  if (!r) return r;
  // Has to be compared before the move below, after which loaded no longer holds a reliable
  // version.
  const bool current = loaded.StructureVersion == kDirectMQTokensStructureVersion;
  {
    std::lock_guard lock(mutex_);
    tokenList_ = std::move(loaded);
  }
  if (current) return Ok();
  sorveldb::AgencySaveNotify notifier(PackageMetrics().directMQStorage,
                                                   "failed to write tokens' structure");
  KeyChanges changes{quorvex::agency::NewKeySet(directMQTokensKeyStructureVersion,
                                                quorvex::BodyOf(std::string(kDirectMQTokensStructureVersion)),
                                                Duration(0))};
  // Memory takes the new version only after this write. If the write fails, Initialize fails too,
  // although the tokens are already in memory.
  if (auto w = WriteFenced(ctx, changes, *agency_, &notifier, log_); !w) return w;
  std::lock_guard lock(mutex_);
  tokenList_.StructureVersion = kDirectMQTokensStructureVersion;
  return Ok();
}

// The lock is held from running op until the map is changed, so two operations cannot work from
// the same state of the list, and validity checks wait for the agency write. The mutex is not
// recursive: op must not call a method of the service that locks it.
Result<DirectMQTokenList::Issued> directMQService::updateTokenList(const Context& ctx, const Operation& op) {
  std::lock_guard lock(mutex_);
  auto issued = op(tokenList_);
  if (!issued) return Failure(issued.error());
  sorveldb::AgencySaveNotify notifier(PackageMetrics().directMQStorage,
                                                   "failed to write tokens' structure");
  KeyChanges changes{quorvex::agency::NewKeySet(TokenKey(issued->token), quorvex::BodyOf(issued->record), Duration(0))};
  // On failure the map keeps its old content, so a token the agency did not accept is neither
  // returned nor valid here.
  if (auto w = WriteFenced(ctx, changes, *agency_, &notifier, log_); !w) return Failure(w.error());
  // Inserts a created or cloned token and overwrites the record of a renewed one.
  tokenList_.Tokens[issued->token] = issued->record;
  return issued;
}

Result<client::DirectMQToken> directMQService::CreateDirectMQToken(const Context& ctx) {
  auto issued = updateTokenList(ctx, [this](const DirectMQTokenList& l) { return l.Create(tokenTTL_, now()); });
  if (!issued) return Failure(issued.error());
  return client::DirectMQToken{issued->token, tokenTTL_};
}

// The token string stays the same and the lifetime starts afresh: with a TTL of 6 hours and 10
// minutes left, a renewal gives 6 hours, not 6 hours 10.
Result<client::DirectMQToken> directMQService::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  auto issued =
      updateTokenList(ctx, [this, &token](const DirectMQTokenList& l) { return l.Renew(token, tokenTTL_, now()); });
  if (!issued) return Failure(issued.error());
  return client::DirectMQToken{issued->token, tokenTTL_};
}

Result<client::DirectMQToken> directMQService::CloneDirectMQToken(const Context& ctx, const std::string& parent) {
  auto issued = updateTokenList(ctx, [this, &parent](const DirectMQTokenList& l) { return l.Clone(parent, now()); });
  if (!issued) return Failure(issued.error());
  // The clone gets what is left of its parent's lifetime, not tokenTTL_. The clock is read again
  // after the agency write, so the time spent writing is already taken off.
  return client::DirectMQToken{issued->token, issued->record.ExpiresAt.ToTime() - now()};
}

bool directMQService::IsDirectMQTokenValid(const std::string& token) {
  std::lock_guard lock(mutex_);
  return tokenList_.IsTokenValid(token, now());
}

void directMQService::RemoveExpiredTokenLoop(const Context& ctx) {
  GaugedLoop loop(ctx);
  while (!ctx.IsDone()) {
    DirectMQTokenList copy;
    {
      std::lock_guard lock(mutex_);
      // The copy lets the expiry search and the agency write run without the lock, so tokens can
      // be issued and checked meanwhile.
      copy = tokenList_;
    }
    auto removed = copy.RemoveExpiredTokens(now());
    Duration delay;
    if (removed.empty()) {
      // With no tokens at all the wait is one full TTL; a token created during it expires no
      // sooner than the wait ends.
      delay = copy.GetMinExpirationDuration(tokenTTL_, now());
    } else {
      KeyChanges deletes;
      for (const auto& token : removed) {
        if (!token.empty()) deletes.push_back(quorvex::agency::NewKeyDelete(TokenKey(token)));
      }
      sorveldb::AgencyDeleteNotify notifier(PackageMetrics().directMQStorage, "Failed to remove tokens");
      if (auto w = WriteFenced(ctx, deletes, *agency_, &notifier, log_); !w) {
        delay = kRemoveFailedDelay;
      } else {
        std::lock_guard lock(mutex_);
        for (const auto& token : removed) tokenList_.Tokens.erase(token);
        // Computed from the shared list rather than the copy, so tokens issued or renewed during
        // the agency write are taken into account.
        delay = tokenList_.GetMinExpirationDuration(tokenTTL_, now());
      }
    }
    if (cluster::Park(loop, ctx, delay) == trigger::Action::ContextDone) return;
  }
}

}  // namespace vivodareze::services::syncmaster
