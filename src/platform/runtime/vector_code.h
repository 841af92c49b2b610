// Whether the hand-written x86 vector code is built: on x86-64, unless the
// build asks for plain C++ only (cmake -DVZ_PORTABLE=ON). Every piece of it
// has a plain C++ path beside it, built always, that its tests compare it
// with; only the plain paths are built where VZ_X86 is 0.
#pragma once

#if defined(__x86_64__) && !defined(VZ_PORTABLE)
#define VZ_X86 1
#else
#define VZ_X86 0
#endif
