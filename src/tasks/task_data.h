// What a task does: its type, channels and shard.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/json.h"
#include "platform/record/fields.h"

namespace vivodareze::tasks {

// The kind of a task.
struct TaskType : record::TextType {
  using TextType::TextType;
};

inline const TaskType TaskTypeSendInventory{"send-inventory"};
inline const TaskType TaskTypeReceiveInventory{"receive-inventory"};
inline const TaskType TaskTypeSendShard{"send-shard"};
inline const TaskType TaskTypeReceiveShard{"receive-shard"};

// The message channels of a task. On the wire data comes before control.
struct TaskChannels {
  std::string Data;     // source to target
  std::string Control;  // target to source

  static constexpr auto Fields() {
    using R = TaskChannels;
    return record::Table(record::MakeField("data", &R::Data, record::kOmitEmpty),
                         record::MakeField("control", &R::Control, record::kOmitEmpty));
  }
  friend bool operator==(const TaskChannels&, const TaskChannels&) = default;
};

struct TaskData {
  TaskType Type;
  // The registry may assign the task again after it was assigned once.
  bool Persistent = false;
  TaskChannels Channels;
  // The target's cluster ID on source-side tasks; empty on target-side ones.
  std::string TargetID;
  std::string Database;
  std::string Collection;
  int64_t ShardIndex = 0;

  static constexpr auto Fields() {
    using R = TaskData;
    return record::Table(record::MakeField("type", &R::Type),
                         record::MakeField("persistent", &R::Persistent, record::kOmitEmpty),
                         record::MakeField("channels", &R::Channels),
                         record::MakeField("target_id", &R::TargetID, record::kOmitEmpty),
                         record::MakeField("database", &R::Database, record::kOmitEmpty),
                         record::MakeField("collection", &R::Collection, record::kOmitEmpty),
                         record::MakeField("shardIndex", &R::ShardIndex, record::kOmitEmpty));
  }

  bool Equals(const TaskData& other) const { return *this == other; }
  // Both database and collection are set: the task works on one shard.
  bool IsShardSpecific() const { return !Database.empty() && !Collection.empty(); }

  friend bool operator==(const TaskData&, const TaskData&) = default;
};

VZ_JSON_DECLARE(TaskChannels)
VZ_JSON_DECLARE(TaskData)

}  // namespace vivodareze::tasks
