// JSON of the task records, instantiated once here.
#include "platform/json/binding.h"
#include "tasks/task_data.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::tasks {

VZ_JSON_DEFINE(TaskChannels)
VZ_JSON_DEFINE(TaskData)
VZ_JSON_DEFINE(TLSClientAuthentication)
VZ_JSON_DEFINE(TLSAuthentication)

}  // namespace vivodareze::tasks
