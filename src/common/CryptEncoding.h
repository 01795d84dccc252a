#pragma once
// Base64 for secrets and hashes: one line, no line breaks.
#include <cstddef>
#include <string>
#include "common/ProvisionedSecrets.h"

namespace VykCore {

// Standard alphabet with "=" padding.
std::string EncodeBase64Line(const unsigned char* data, size_t length);
// Accepts the standard alphabet with or without the final "=" padding; false (out
// emptied) for any other character or an impossible length.
bool DecodeBase64Line(const char* text, size_t length, SecretBytes& out);

} // namespace VykCore
