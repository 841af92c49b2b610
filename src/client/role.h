// The role of a process of the system: master or worker.
#pragma once

#include "platform/record/fields.h"

namespace vivodareze::client {

struct Role : record::TextType {
  using TextType::TextType;
  bool IsMaster() const { return value == "master"; }
  bool IsWorker() const { return value == "worker"; }
};

inline const Role RoleMaster{"master"};
inline const Role RoleWorker{"worker"};

}  // namespace vivodareze::client
