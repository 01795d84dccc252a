#pragma once
// Fixture: a platform header.
