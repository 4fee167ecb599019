// <windows.h> as every file of the Windows host takes it: without the
// rarely used parts, and without the min and max macros that would stand
// in for the standard library's.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
