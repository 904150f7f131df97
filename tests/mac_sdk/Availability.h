// See MacTypes.h: the SDK's version, for compile checks only. The shim stands
// for the macOS 14.5 SDK unless the check says otherwise
// (-D__MAC_OS_X_VERSION_MAX_ALLOWED=140000 for the 14.0 SDK, say).
#pragma once

#ifndef __MAC_OS_X_VERSION_MAX_ALLOWED
#define __MAC_OS_X_VERSION_MAX_ALLOWED 140500
#endif
