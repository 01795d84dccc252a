#pragma once
// Fixture: the interpreter header.
