// The agency poll and the state loader that keeps a typed copy of the agency
// current: it applies the log the poll answers, or replaces the whole tree.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "agencykit/cache/discovery.h"
#include "agencykit/conn/connection.h"
#include "agencypoll/poll/apply.h"
#include "agencypoll/poll/item.h"
#include "platform/runtime/context.h"

namespace vivodareze::agencypoll::poll {

// The poll answer's content. firstIndex: absent means "nothing new", 0 means
// "the whole state is in readDB", anything else "the log from there".
template <class T>
struct PollResult {
  uint64_t CommitIndex = 0;
  std::optional<uint64_t> FirstIndex;
  std::optional<T> ReadDB;
  std::vector<Patch> Log;
};

template <class T>
struct Response {
  std::optional<PollResult<T>> result;
  Result<void> ReadJSON(std::string_view text);  // defined in apply_impl.h
};

// The query of a poll: "index=%d" unless 0, "timeout=%f" (seconds) when positive.
inline std::string PollEndpoint(uint64_t index, double timeout_seconds) {
  std::string query;
  if (index != 0) query = fmt::format("index={}", index);
  if (timeout_seconds > 0) {
    if (!query.empty()) query += '&';
    query += fmt::format("timeout={:f}", timeout_seconds);
  }
  return query.empty() ? std::string("/_api/agency/poll") : "/_api/agency/poll?" + query;
}

template <class T>
Result<PollResult<T>> GetAgencyPoll(const Context& ctx, const agencykit::conn::ConnectionPtr& conn, uint64_t index,
                                    double timeout_seconds) {
  Response<T> response;
  auto done = agencykit::conn::Executor<void, Response<T>>(conn).ExecuteGet(
      ctx, PollEndpoint(index, timeout_seconds), response);
  if (!done) return Failure(Wrap(done.error(), "generic Execute failed"));
  if (done->status != 200) return Failure(Errorf("Unexpected response code {}", done->status));
  if (!done->has_output || !response.result) return Failure(New("response object is nil"));
  return std::move(*response.result);
}

template <class T>
class Applier {
 public:
  virtual ~Applier() = default;
  virtual Result<void> ApplyItem(std::string_view key, const Item& item) = 0;
  virtual Result<void> ApplyItemSet(const ItemSet& items) = 0;
  // The live tree; read it under the owner's guard.
  virtual const T* Get() = 0;
  virtual void Set(const T* tree) = 0;
};

// The tree behind its own lock.
template <class T>
class TreeApplier : public Applier<T> {
 public:
  Result<void> ApplyItem(std::string_view key, const Item& item) override {
    std::lock_guard lock(mu_);
    return poll::ApplyItem(obj_, key, item);
  }
  Result<void> ApplyItemSet(const ItemSet& items) override {
    std::lock_guard lock(mu_);
    return poll::ApplyItemSet(obj_, items);
  }
  const T* Get() override {
    std::lock_guard lock(mu_);
    return &obj_;
  }
  void Set(const T* tree) override {
    std::lock_guard lock(mu_);
    if (tree != nullptr) obj_ = *tree;
  }

 private:
  std::mutex mu_;
  T obj_{};
};

template <class T>
struct LoaderState {
  const T* tree = nullptr;
  uint64_t index = 0;
  bool valid = false;
};

template <class T>
class StateLoader {
 public:
  virtual ~StateLoader() = default;
  virtual void Invalidate() = 0;
  virtual Result<void> Refresh(const Context& ctx, agencykit::cache::LeaderDiscovery& discovery) = 0;
  virtual LoaderState<T> State() = 0;
  virtual bool Valid() = 0;
};

// Decides per poll whether to apply the log or to replace the whole tree.
// Each poll runs under poll_timeout on top of the caller's context, so a
// stuck agent cannot hold the loader (and whoever waits for its state).
template <class T>
class AgencyApplier : public StateLoader<T> {
 public:
  explicit AgencyApplier(Duration poll_timeout = std::chrono::seconds(30),
                         std::unique_ptr<Applier<T>> applier = std::make_unique<TreeApplier<T>>())
      : poll_timeout_(poll_timeout), applier_(std::move(applier)) {}

  void Invalidate() override {
    std::lock_guard lock(mu_);
    valid_ = false;
  }
  bool Valid() override {
    std::lock_guard lock(mu_);
    return valid_;
  }
  LoaderState<T> State() override {
    std::lock_guard lock(mu_);
    if (!valid_) return {};
    return {applier_->Get(), index_, true};
  }

  Result<void> Refresh(const Context& ctx, agencykit::cache::LeaderDiscovery& discovery) override {
    std::lock_guard lock(mu_);
    try {
      auto r = RefreshLocked(ctx, discovery);
      return r;
    } catch (const std::exception& e) {
      valid_ = false;
      return Failure(Errorf("Panic recovery: {}", e.what()));
    } catch (...) {
      valid_ = false;
      return Failure(New("Panic recovery: unknown fault"));
    }
  }

 private:
  Result<void> RefreshLocked(const Context& ctx, agencykit::cache::LeaderDiscovery& discovery) {
    auto conn = discovery.Discover(ctx);
    if (!conn) {
      valid_ = false;
      return Failure(Wrap(conn.error(), "Discover failed"));
    }
    const uint64_t next = valid_ && index_ != 0 ? index_ + 1 : 0;
    valid_ = false;  // set again only when this poll is wholly applied
    Result<PollResult<T>> polled = [&] {
      CancelScope deadline(WithTimeout(ctx, poll_timeout_));
      return GetAgencyPoll<T>(deadline, *conn, next, 0);
    }();
    if (!polled) return Failure(Wrap(polled.error(), "GetAgencyPoll failed"));
    const PollResult<T>& result = *polled;
    if (result.FirstIndex.has_value() && *result.FirstIndex != 0) {
      for (const auto& patch : result.Log) {
        auto applied = applier_->ApplyItemSet(patch.Query);
        if (!applied) return Failure(Wrap(applied.error(), "ApplyItemSet failed"));
      }
      index_ = result.CommitIndex;
    } else if (result.FirstIndex.has_value()) {
      if (!result.ReadDB) return Failure(New("Data is missing"));
      applier_->Set(&*result.ReadDB);
      index_ = result.CommitIndex;
    } else if (result.CommitIndex != index_) {
      return Failure(New("Invalid index"));
    }
    valid_ = true;
    return Ok();
  }

  std::mutex mu_;
  bool valid_ = false;
  uint64_t index_ = 0;
  Duration poll_timeout_;
  std::unique_ptr<Applier<T>> applier_;
};

}  // namespace vivodareze::agencypoll::poll
