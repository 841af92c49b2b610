// The advertisement of a master's own endpoint and the discovery of the
// other masters' endpoints, both under "masters" in the agency.
#include <algorithm>
#include <map>

#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/wait.h"
#include "platform/json/binding.h"
#include "platform/record/fields.h"
#include "platform/url/url.h"
#include "quorvex/codec.h"
#include "services/cluster/park.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::services::syncmaster {
namespace {

// With a rewrite every 10 seconds, a key that lives for 30 survives a failed rewrite or two before
// the other masters lose sight of this one.
constexpr Duration kEndpointTTL = seconds(30);
constexpr Duration kAdvertiseEvery = seconds(10);
constexpr Duration kAdvertiseFailed = seconds(5);
constexpr Duration kAdvertiseMin = milliseconds(100);
constexpr Duration kDiscoveryMin = milliseconds(500);
constexpr Duration kDiscoveryMax = minutes(5);
constexpr Duration kDiscoveryFailed = seconds(5);
// Bounds each agency call of these loops.
constexpr Duration kCallTimeout = seconds(10);

// Grows a delay by half and keeps it within the bounds. From 100 ms the steps are 150, 225 and so
// on; 8 s would give 12 s and is cut to a maximum of 10 s.
Duration Longer(Duration previous, Duration min, Duration max) {
  auto next = std::chrono::duration_cast<Duration>(previous * 1.5);
  return std::clamp(next, min, max);
}

// An empty error reports a success, so the tracker hears of good calls as well as failed ones.
void Track(const log::Logger& log, const Error& err) { sorveldb::AgencyTracker().Track(log, err); }

}  // namespace

// Rewrites the key under this server's ID until ctx ends, then removes it. The same encoded body
// serves for the writes and for the comparison at removal, so the two must stay identical.
Result<void> SyncMaster::updateMasterEndpointLoop(const Context& ctx) {
  const AgencyKey key = masterEndpointsKeyPrefix.CreateSubKey({serverID_});
  log::Logger log = masterLog_.With().Str("serverID", serverID_).Logger();
  const quorvex::Body endpoint = quorvex::BodyOf(config_.ServerEndpoint);
  GaugedLoop loop(ctx);

  Duration delay = kAdvertiseMin;
  while (!ctx.IsDone()) {
    CancelScope call(WithTimeout(ctx, kCallTimeout));
    GaugedCall waiting(call.ctx());
    auto agency = deps_.Cluster->Agency(call);
    Track(log, agency ? Error() : agency.error());
    if (!agency) {
      // The backoff starts from the last delay. During start-up it climbs from 100 ms, but after a
      // successful write the delay is already 10 s and stays there.
      delay = Longer(delay, kAdvertiseMin, kAdvertiseEvery);
    } else {
      auto written = (*agency)->WriteKey(call, key, endpoint, kEndpointTTL);
      Track(log, written ? Error() : written.error());
      if (written) {
        delay = kAdvertiseEvery;
      } else if (!sorveldb::IsServiceUnavailable(written.error())) {
        log.Warn().Err(written.error()).Msg("Failed to write endpoint");
        delay = kAdvertiseFailed;
      } else {
        delay = Longer(delay, kAdvertiseMin, kAdvertiseEvery);
      }
    }
    // Ends the call's context before the wait, so that its timeout does not run on while the loop
    // is parked.
    call.Cancel();
    (void)cluster::Park(loop, ctx, delay);
  }

  // The run has ended: hand the key back unless another process took it.
  CancelScope cleanup(WithTimeout(Context::Background(ctx.clock()), kCallTimeout));
  // The cleanup runs on a background context because ctx is already done, and a context derived
  // from it would be done too. Without the removal the key would stay until its TTL runs out.
  if (auto agency = deps_.Cluster->Agency(cleanup); agency) {
    (void)(*agency)->RemoveKeyIfEqualTo(cleanup, key, endpoint);
  }
  log.Debug().Msg("stopped updating master endpoint");
  return Failure(ctx.Err());
}

// Reads all advertised endpoints, publishes the list when it differs from the last one, and sleeps
// until the agency reports a change or the delay has passed.
Result<void> SyncMaster::updateEndpointsLoop(const Context& ctx) {
  log::Logger log = masterLog_.With().Str("serverID", serverID_).Logger();
  Duration delay = kDiscoveryMin;
  client::Endpoint last = LocalMasterEndpoints(true);
  GaugedLoop loop(ctx);

  while (!ctx.IsDone()) {
    CancelScope call(WithTimeout(ctx, kCallTimeout));
    GaugedCall waiting(call.ctx());
    auto agency = deps_.Cluster->Agency(call);
    Track(log, agency ? Error() : agency.error());
    if (!agency) {
      delay = Longer(delay, kDiscoveryMin, kDiscoveryMax);
    } else {
      std::map<std::string, record::RawJSON> values;
      auto read = (*agency)->ReadKey(call, masterEndpointsKeyPrefix, quorvex::TargetOf(&values));
      Track(log, read ? Error() : read.error());
      if (!read && sorveldb::IsServiceUnavailable(read.error())) {
        delay = Longer(delay, kDiscoveryMin, kDiscoveryMax);
      } else if (!read) {
        log.Warn().Err(read.error()).Msg("Failed to read endpoints");
        delay = kDiscoveryFailed;
      } else {
        // Starting from the own endpoint keeps it in the list even when the own key is not written
        // yet or has expired.
        client::Endpoint list{config_.ServerEndpoint};
        for (const auto& [id, raw] : values) {
          std::string value;
          // An entry that is not a JSON string or not a URL is passed over, so one bad key does
          // not spoil the list.
          if (!json::Read(raw.text, value) || !url::Parse(value)) continue;
          list = list.Merge({value});
        }
        if (list.Equals(last)) {
          // Quiet periods stretch the polling from 500 ms to 750 ms and on up to 5 minutes. The
          // change trigger below still wakes the loop early.
          delay = Longer(delay, kDiscoveryMin, kDiscoveryMax);
        } else {
          {
            // The inner block releases the lock before the change is logged, so readers of the
            // list do not wait for the log.
            std::unique_lock lock(localMasters_.mutex);
            localMasters_.endpoint = list;
          }
          log.Info().Strs("endpoints", list).Msg("Master endpoints changed");
          last = list;
          // After a change the polling starts again at its shortest, since further masters may be
          // coming or going.
          delay = kDiscoveryMin;
        }
      }
    }
    call.Cancel();
    ContextCase done(ctx);
    EventCase changed(deps_.Cluster->GetAgencySyncmasterEndpointsChangeTrigger());
    TimerCase timer(ctx.clock(), delay);
    (void)loop.Park({&done, &changed, &timer});
    // The loop may have been woken by one of the other two cases, with the timer still pending.
    timer.Stop();
  }
  return Failure(ctx.Err());
}

}  // namespace vivodareze::services::syncmaster
