#include "pkg/loops/update_loop_group.h"

#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vivodareze::loops {
namespace {

class UpdateLoopGroupImpl : public UpdateLoopGroup {
 public:
  explicit UpdateLoopGroupImpl(std::shared_ptr<WorkerPool> workers) : workers_(std::move(workers)) {}

  ~UpdateLoopGroupImpl() override {
    std::vector<CancelFunc> cancels;
    {
      std::unique_lock lock(mu_);
      for (auto& [key, entry] : loops_) cancels.push_back(entry.cancel);
    }
    for (auto& cancel : cancels) cancel();
    std::unordered_map<uint64_t, std::thread> threads;
    {
      std::unique_lock lock(mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : threads) t.join();
  }

  void Add(const Context& ctx, const std::string& key, RunOnceFunc run_once, trigger::TriggerGroup& tg) override {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      ended = TakeEndedLocked();
      if (!loops_.contains(key)) Start(ctx, key, std::move(run_once), tg);
    }
    for (auto& t : ended) t.join();
  }

  void Close() override {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      ended = TakeEndedLocked();
      closed_ = true;
      if (workers_ && loops_.empty()) workers_->Close();
    }
    for (auto& t : ended) t.join();
  }

  bool Exists(const std::string& key) override {
    std::shared_lock lock(mu_);
    return loops_.contains(key);
  }

 private:
  struct Entry {
    uint64_t id;
    CancelFunc cancel;  // ends the loop's own context (when the group goes)
  };

  // Under mu_.
  void Start(const Context& ctx, const std::string& key, RunOnceFunc run_once, trigger::TriggerGroup& tg) {
    uint64_t id = next_id_++;
    auto [loop_ctx, cancel] = WithCancel(ctx);
    loops_.emplace(key, Entry{id, cancel});
    UpdateLoop loop{std::move(run_once), workers_};
    threads_.emplace(id, std::thread([this, key, id, loop = std::move(loop), loop_ctx, cancel, &tg] {
                       std::shared_ptr<trigger::Trigger> t = tg.Add();
                       (void)loop.Run(loop_ctx, *t);
                       tg.Remove(t);
                       cancel();  // the parent forgets the loop's context
                       Remove(key, id);
                     }));
  }

  // Called by a loop's thread as it ends.
  void Remove(const std::string& key, uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto it = loops_.find(key); it != loops_.end() && it->second.id == id) loops_.erase(it);
    finished_.push_back(id);
    if (closed_ && workers_ && loops_.empty()) workers_->Close();
  }

  // The threads of loops that have ended, to be joined outside the lock (each
  // is past its last use of the group, or about to be).
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> ended;
    for (uint64_t id : finished_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        ended.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
    return ended;
  }

  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> loops_;
  std::shared_ptr<WorkerPool> workers_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::thread> threads_;  // every thread not yet joined
  std::vector<uint64_t> finished_;                     // ids of threads whose loop has ended
};

}  // namespace

std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers) {
  return std::make_unique<UpdateLoopGroupImpl>(std::move(workers));
}

}  // namespace vivodareze::loops
