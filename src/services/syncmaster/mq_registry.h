// The names of the message-queue topics that this data center's leaders
// created and have not yet deleted, in the order of creation. The agency
// copy is never written whole: names are pushed onto and erased from its
// "topics" array one at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/record/fields.h"

namespace vivodareze::services::syncmaster {

inline constexpr const char* kMQRegistryStructureVersion = "0.1";

struct MQRegistry {
  std::string StructureVersion;
  std::vector<std::string> TopicNames;

  static constexpr auto Fields() {
    using R = MQRegistry;
    return record::Table(record::MakeField("structureVersion", &R::StructureVersion),
                         record::MakeField("topics", &R::TopicNames));
  }

  MQRegistry Clone() const { return *this; }
  void SetDefaults() {}
  bool Exists(const std::string& topic) const;
  // Appends the name unless it is there already (false, unchanged).
  bool AddTopic(const std::string& topic);
  // Removes the first occurrence of each given name; answers the names that
  // were there, in the order given.
  std::vector<std::string> RemoveTopics(const std::vector<std::string>& topics);
  std::vector<std::string> FilterTopics(const std::function<bool(const std::string&)>& keep) const;
};

}  // namespace vivodareze::services::syncmaster
