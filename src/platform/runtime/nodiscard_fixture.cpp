// Compiled by CTest, not linked: each CASE drops a value that must not be
// dropped unread, and the compiler has to say so. CASE 0 uses every value and
// must compile cleanly, which shows the others fail for the dropped value alone.
#include "platform/runtime/error.h"

namespace vivodareze {

Error Fails() { return New("x"); }
Result<int> Number() { return 1; }
Result<void> Step() { return Ok(); }
ValueWithError<int> Pair() { return {1, Error()}; }

int Use() {
#if CASE == 0
  Error err = Fails();
  Result<int> n = Number();
  Result<void> s = Step();
  auto [v, perr] = Pair();
  (void)Wrap(err, "explicitly ignored");
  return (err ? 1 : 0) + (n ? *n : 0) + (s ? 1 : 0) + (perr ? 0 : v);
#elif CASE == 1
  Fails();
#elif CASE == 2
  Number();
#elif CASE == 3
  Step();
#elif CASE == 4
  Errorf("x {}", 1);
#elif CASE == 5
  Pair();
#endif
  return 0;
}

}  // namespace vivodareze
