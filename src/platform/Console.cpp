/*
 * Collects a password one byte at a time and prints a star for each byte kept.
 * PromptConsolePassword writes its prompt and hands over to ReadConsolePassword; the caller owns
 * the returned string and can clear it with WipeString.
 */
#include "platform/Console.h"
#include "platform/File.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace VykPlatform {

std::string ReadConsolePassword(int inFd, int outFd, size_t maxLen)
{
    struct termios saved;
    const bool terminal = ::isatty(inFd) && ::tcgetattr(inFd, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        // Clearing ICANON delivers bytes before a line is complete, so the loop below has to
        // handle backspace itself.
        quiet.c_lflag &= ~tcflag_t(ECHO | ICANON);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        ::tcsetattr(inFd, TCSANOW, &quiet);
    }
    std::string password;
    password.reserve(maxLen + 1);
    while (password.size() < maxLen) {
        unsigned char c = 0;
        const ssize_t r = ::read(inFd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\r' || c == '\n') break;
        if (c == 8 || c == 127) {
            if (!password.empty()) {
                password.pop_back();
                WriteAll(outFd, "\b \b", 3);
            }
            continue;
        }
        password.push_back(char(c));
        WriteAll(outFd, "*", 1);
    }
    WriteAll(outFd, "\n", 1);
    if (terminal) ::tcsetattr(inFd, TCSANOW, &saved);
    return password;
}

std::string PromptConsolePassword(const char* prompt, size_t maxLen)
{
    std::fflush(stdout);
    if (prompt) WriteAll(STDOUT_FILENO, prompt, std::strlen(prompt));
    return ReadConsolePassword(STDIN_FILENO, STDOUT_FILENO, maxLen);
}

void WipeString(std::string& s)
{
    // The volatile pointer keeps the compiler from dropping stores to bytes that are not read
    // again before clear.
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

} // namespace VykPlatform
