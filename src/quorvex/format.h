// Number texts the server's peers expect.
#pragma once

#include <string>

namespace vivodareze::quorvex {

// The shortest decimal that reads back as the same double, in exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or 6 and above.
std::string FormatShortest(double v);

}  // namespace vivodareze::quorvex
