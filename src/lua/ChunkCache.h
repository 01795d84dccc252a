#pragma once
// Compiled Lua chunks kept for the whole process: a module that every service's interpreter
// loads is compiled once and its bytecode loaded into each new state while its source is
// unchanged. The key names where the source lives (a file's path, an archive entry); the file's
// stamp (identity, size, change times) is checked on every load, and a file changed within the
// last few seconds is never taken from the cache nor put into it (the file system's clock is
// too coarse to tell two writes of that time apart).
#include <cstdint>
#include <string>
#include "platform/Export.h"
#include "platform/FileStamp.h"
struct lua_State;

namespace VykCore {

// Loads a Lua file as luaL_loadfilex(L, path, nullptr) does, with the same function (chunk name
// "@path"), the same status and the same messages; from the cache when the file is unchanged.
// Pushes the function or the error message; raises nothing.
VYK_EXPORT int LoadLuaFileCached(lua_State* L, const char* path);

// Pushes the cached chunk of key when the stamp matches (true), else nothing (false).
VYK_EXPORT bool LoadCachedChunk(lua_State* L, const std::string& key, const VykPlatform::FileStamp& stamp,
                                const char* chunkName);
// Keeps the function on top of the stack (not popped) as the chunk of key and that stamp, when
// the stamp is old enough; raises nothing.
VYK_EXPORT void StoreCachedChunk(lua_State* L, const std::string& key, const VykPlatform::FileStamp& stamp);

// Puts the file searcher of package.searchers (Lua's second searcher, the one of package.path)
// over LoadLuaFileCached: the same search and the same messages. Raises Lua errors (memory).
VYK_EXPORT void InstallCachedFileSearcher(lua_State* L);

struct ChunkCacheCounts {
    uint64_t hits = 0, stores = 0;
};
VYK_EXPORT ChunkCacheCounts GetChunkCacheCounts();
// How long a file must have stayed unchanged before its chunk is cached (3000 ms); tests.
VYK_EXPORT void SetChunkCacheSettleMs(int64_t ms);

} // namespace VykCore
