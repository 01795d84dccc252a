#pragma once
// Export markers: the library is built with hidden symbols; only what carries
// VYK_EXPORT is visible to the host and to Lua.
#define VYK_EXPORT __attribute__((visibility("default")))
#define VYK_EXPORT_C extern "C" __attribute__((visibility("default")))
