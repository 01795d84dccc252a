#pragma once
// The console's unechoed input.
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

// Reads a password from inFd, byte by byte, echoing "*" per stored byte to outFd. When inFd is a
// terminal, echo and line editing are off while reading. CR, LF or end of input ends it;
// backspace (8) or delete (127) removes the last byte and writes "\b \b"; at most maxLen bytes
// are stored (input ends when the limit is reached). Writes a line feed at the end.
// The result's buffer is reserved once, so no copy of the input is left behind in freed memory.
VYK_EXPORT std::string ReadConsolePassword(int inFd, int outFd, size_t maxLen = 79);
// Writes the prompt to the standard output (after whatever stdio holds for it), then reads a
// password from the standard input as ReadConsolePassword does. Without a console to prompt
// on it reads all the same.
VYK_EXPORT std::string PromptConsolePassword(const char* prompt, size_t maxLen = 79);
// Overwrites the string's bytes with zeros and empties it.
VYK_EXPORT void WipeString(std::string& s);

} // namespace VykPlatform
