// The part of the agency's state a process reacts to: the read-only flag, the
// plan version and the sync masters' endpoints. Everything else the agency
// holds is outside this tree and passed over by the poll.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "platform/record/fields.h"

namespace vivodareze::sorveldb {

struct AgencyPlan {
  uint64_t Version = 0;
  static constexpr auto Fields() { return record::Table(record::MakeField("Version", &AgencyPlan::Version)); }
  friend bool operator==(const AgencyPlan&, const AgencyPlan&) = default;
};

struct AgencySorvel {
  bool Readonly = false;
  AgencyPlan Plan;
  // "readonly" when the cluster is read-only, else "default".
  std::string GetServerMode() const { return Readonly ? "readonly" : "default"; }
  static constexpr auto Fields() {
    return record::Table(record::MakeField("Readonly", &AgencySorvel::Readonly),
                         record::MakeField("Plan", &AgencySorvel::Plan));
  }
  friend bool operator==(const AgencySorvel&, const AgencySorvel&) = default;
};

struct AgencyVivodareze {
  // Master server ID to that master's endpoint.
  std::map<std::string, std::string> Masters;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("masters", &AgencyVivodareze::Masters, record::kOmitEmpty));
  }
  friend bool operator==(const AgencyVivodareze&, const AgencyVivodareze&) = default;
};

struct AgencySorvelDB {
  AgencyVivodareze Vivodareze;
  static constexpr auto Fields() { return record::Table(record::MakeField("vivodareze", &AgencySorvelDB::Vivodareze)); }
  friend bool operator==(const AgencySorvelDB&, const AgencySorvelDB&) = default;
};

struct AgencyRoot {
  AgencySorvel Sorvel;
  AgencySorvelDB SorvelDB;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("sorvel", &AgencyRoot::Sorvel),
                         record::MakeField("sorveldb", &AgencyRoot::SorvelDB));
  }
  friend bool operator==(const AgencyRoot&, const AgencyRoot&) = default;
};

}  // namespace vivodareze::sorveldb
