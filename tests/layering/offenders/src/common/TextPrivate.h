#pragma once
// Fixture: a private header.
