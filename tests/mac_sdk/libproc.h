// See MacTypes.h: the part of libproc that the macOS platform layer uses, for
// compile checks only.
#pragma once

#include <stdint.h>

#define PROC_PIDPATHINFO_MAXSIZE 4096

#ifdef __cplusplus
extern "C" {
#endif

int proc_pidpath(int pid, void* buffer, uint32_t buffersize);

#ifdef __cplusplus
}
#endif
