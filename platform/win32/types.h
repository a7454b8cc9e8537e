/*
 * Windows build: the basic types, calling conventions and error codes are
 * the SDK's own.  Only the project's two markers are added here.
 */
#ifndef OVNBR_PLATFORM_WIN32_TYPES_H
#define OVNBR_PLATFORM_WIN32_TYPES_H

#ifndef STRICT
#define STRICT
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <stddef.h>
#include <stdint.h>
#include <windows.h>
/* Records hold a SOCKET without including winsock.h themselves, as the
 * project's own types.h allows; the monitor speaks Winsock 1.1. */
#include <winsock.h>

/* Symbols a module exports (the monitor exports exactly two). */
#define OVNBR_EXPORT __declspec(dllexport)

#if defined(__GNUC__)
#define OVNBR_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define OVNBR_PRINTF(fmt, first)
#endif

#endif
