#pragma once
// Fixture: the binding kit header.
