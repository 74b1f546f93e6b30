#pragma once

// The one place that includes <windows.h>, with its macros set once for the
// whole program: no min/max macros over the standard library's, and the
// leaner header (what it leaves out is included by name where it is used).
#ifndef _WIN32
#error "windows_api.h is for the Windows seam files only"
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
