#pragma once
// The table "SLB.diag".
struct lua_State;

namespace VykCore {
// Registers "SLB.diag" ("CoreDiagnostics", "CheckForCrashAndSaveSnapshot").
void DiagLua_Init(lua_State* L);
// (SLB.Dom object) -> nothing: records a recent crash and saves its snapshot. A missing or
// constant domain, or a value that is not one, raises "Dom object expected".
int CoreDiagnosticsLua(lua_State* L);
int CheckForCrashAndSaveSnapshotLua(lua_State* L);
} // namespace VykCore
