#pragma once
// The crash record of the diag work folder ("lastCrash.ini"): the snapshot writes it, the
// diagnostic package consumes its files.
#include <memory>
#include <string>

class wxFileConfig;
class wxString;

namespace VykCore {

// The record at path as a file configuration, read as far as it goes (a damaged record gives
// what could be parsed). A record that cannot be read (missing, a link, over 1 MiB) gives an
// empty configuration and readable false.
std::unique_ptr<wxFileConfig> ReadCrashRecord(const std::string& path, bool* readable = nullptr);

// Writes the record as UTF-8 to path, whole or not at all, owner-only. False when it could not
// be written.
bool WriteCrashRecord(wxFileConfig& record, const wxString& path);

} // namespace VykCore
