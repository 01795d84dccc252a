#pragma once
// Fixture: a header of common/.
