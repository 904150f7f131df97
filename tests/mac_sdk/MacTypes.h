// Declarations for compile-checking the macOS platform layer on other
// systems, written for this project from Apple's public documentation: only
// what that one file uses. Not for building a program.
#pragma once

typedef unsigned int UInt32;
typedef signed int SInt32;
typedef SInt32 OSStatus;
typedef unsigned short UInt16;
