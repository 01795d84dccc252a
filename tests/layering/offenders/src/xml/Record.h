#pragma once
// Fixture: a header of xml.
