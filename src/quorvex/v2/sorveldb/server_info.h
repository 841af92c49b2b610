// Records of the server-information and administration operations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "quorvex/v2/sorveldb/shared/version.h"

namespace vivodareze::quorvex::v2::sorveldb {

struct ServerRole : record::TextType {
  using TextType::TextType;
};
inline const ServerRole ServerRoleAgent{"Agent"};
inline const ServerRole ServerRoleSingle{"Single"};
inline const ServerRole ServerRoleSingleActive{"SingleActive"};
inline const ServerRole ServerRoleSinglePassive{"SinglePassive"};
inline const ServerRole ServerRoleDBServer{"DBServer"};
inline const ServerRole ServerRoleCoordinator{"Coordinator"};
inline const ServerRole ServerRoleUndefined{"Undefined"};

struct ServerHealth {
  std::string Endpoint;
  record::Timestamp LastHeartbeatAcked;
  record::Timestamp LastHeartbeatSent;
  std::string LastHeartbeatStatus;
  ServerRole Role;
  std::string ShortName;
  std::string Status;
  bool CanBeDeleted = false;
  std::string HostID;
  sorveldb::shared::Version Version;
  std::string Engine;
  std::string SyncStatus;
  std::optional<std::string> AdvertisedEndpoint;
  std::optional<std::string> Leader;
  std::optional<bool> Leading;

  static constexpr auto Fields() {
    using R = ServerHealth;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("Endpoint", &R::Endpoint),
                 MakeField("LastHeartbeatAcked", &R::LastHeartbeatAcked),
                 MakeField("LastHeartbeatSent", &R::LastHeartbeatSent),
                 MakeField("LastHeartbeatStatus", &R::LastHeartbeatStatus),
                 MakeField("Role", &R::Role),
                 MakeField("ShortName", &R::ShortName),
                 MakeField("Status", &R::Status),
                 MakeField("CanBeDeleted", &R::CanBeDeleted),
                 MakeField("Host", &R::HostID, kOmitEmpty),
                 MakeField("Version", &R::Version, kOmitEmpty),
                 MakeField("Engine", &R::Engine, kOmitEmpty),
                 MakeField("SyncStatus", &R::SyncStatus, kOmitEmpty),
                 MakeField("AdvertisedEndpoint", &R::AdvertisedEndpoint),
                 MakeField("Leader", &R::Leader),
                 MakeField("Leading", &R::Leading));
  }
};

struct ClusterHealth {
  std::string ID;
  std::map<std::string, ServerHealth> Health;

  static constexpr auto Fields() {
    using R = ClusterHealth;
    return record::Table(record::MakeField("ClusterId", &R::ID), record::MakeField("Health", &R::Health));
  }
};

// Log topic to level.
using LogLevels = std::map<std::string, std::string>;

struct GetVersionOptions {
  std::optional<bool> Details;
};

struct LogLevelsGetOptions {
  std::string ServerID;
};
struct LogLevelsSetOptions {
  std::string ServerID;
};

VZ_JSON_DECLARE(ServerHealth)
VZ_JSON_DECLARE(ClusterHealth)

}  // namespace vivodareze::quorvex::v2::sorveldb
