// See MacTypes.h: the part of the Core Audio hardware layer that the macOS
// platform layer uses, for compile checks only.
#pragma once

#include <Availability.h>
#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

enum : AudioObjectID { kAudioObjectSystemObject = 1 };

enum : AudioObjectPropertyScope {
  kAudioObjectPropertyScopeGlobal = 0x676C6F62 /* 'glob' */
};
enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };

enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyRunLoop = 0x726E6C70 /* 'rnlp', a CFRunLoopRef */
};

// The process properties first appear in the macOS 14.2 SDK.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140200
enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyProcessObjectList = 0x70727323 /* 'prs#' */
};
enum : AudioObjectPropertySelector {
  kAudioProcessPropertyPID = 0x70706964,           /* 'ppid' */
  kAudioProcessPropertyBundleID = 0x70626964,      /* 'pbid' */
  kAudioProcessPropertyIsRunningInput = 0x70697269 /* 'piri' */
};
#endif

OSStatus AudioObjectGetPropertyDataSize(
    AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    UInt32 inQualifierDataSize, const void* inQualifierData,
    UInt32* outDataSize);

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize,
                                    const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize,
                                    const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData);

#ifdef __cplusplus
}
#endif
