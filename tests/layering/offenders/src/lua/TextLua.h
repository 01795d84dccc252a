#pragma once
// Fixture: a Lua binding header.
