/*
 * Drives the password prompt through two pipes, one as the keyboard and one as the screen, and
 * compares both the returned password and the exact echo. The wipe helper is checked for leaving
 * an empty string.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include "platform/Console.h"

namespace {

// Feeds `input` through a pipe; returns the password and what was echoed.
std::pair<std::string, std::string> ReadFrom(const std::string& input)
{
    int in[2], out[2];
    EXPECT_EQ(0, pipe(in));
    EXPECT_EQ(0, pipe(out));
    // The whole input is written before anyone reads it, so it has to fit in the pipe's buffer.
    EXPECT_EQ(ssize_t(input.size()), write(in[1], input.data(), input.size()));
    // Closing the write end lets the reader see end of input in the cases without a line end.
    close(in[1]);
    std::string password = VykPlatform::ReadConsolePassword(in[0], out[1]);
    // The read loop below would never meet end of file while this end stays open.
    close(out[1]);
    std::string echo;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) echo.append(buf, size_t(n));
    close(in[0]);
    close(out[0]);
    return {password, echo};
}

TEST(Console, PasswordInput)
{
    // An erased character echoes as backspace, space, backspace. Input past 79 characters is
    // neither stored nor echoed.
    struct Case {
        std::string input, password, echo;
    } cases[] = {
        {"secret\n", "secret", "******\n"},
        {"secret\rrest", "secret", "******\n"},
        {"ab\bc\n", "ac", "**\b \b*\n"},
        {std::string("ab\x7f") + "\n", "a", "**\b \b\n"},
        {"\b\bx\n", "x", "*\n"},     // backspace at the start does nothing
        {"no line end", "no line end", std::string(11, '*') + "\n"},
        {"", "", "\n"},
        {std::string("a\0b\n", 4), std::string("a\0b", 3), "***\n"},
        {std::string(100, 'p'), std::string(79, 'p'), std::string(79, '*') + "\n"},
    };
    for (const Case& c : cases) {
        const auto got = ReadFrom(c.input);
        EXPECT_EQ(c.password, got.first) << c.input;
        EXPECT_EQ(c.echo, got.second) << c.input;
    }
}

TEST(Console, WipeString)
{
    std::string s = "secret";
    VykPlatform::WipeString(s);
    EXPECT_TRUE(s.empty());
}

} // namespace
