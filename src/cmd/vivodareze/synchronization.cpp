// `configure sync`, `stop sync`, `abort sync` and `abort outgoing sync`.
#include "cmd/vivodareze/operator.h"

namespace vivodareze::program {

void AddSynchronizationCommands(cli::Command&, const std::shared_ptr<const Operator>&) {}

}  // namespace vivodareze::program
