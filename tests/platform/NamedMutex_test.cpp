/*
 * Checks mutexes shared by name, both between handles in one process and with a separate process
 * that uses the flock command on the same lock files. A handle must be opened before it can be
 * waited on, and it owns the mutex from a successful Wait until Release or Close. Helpers start
 * the peer in the background, wait for a marker file that shows it has its locks, and kill it.
 */
#include "platform/NamedMutex.h"
#include "PlatformRoot.h"
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include "platform/Sleep.h"

using VykPlatform::MutexWait;
using VykPlatform::NamedMutex;

using NamedMutexTest = PlatformRootTest;

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs a shell command in the background; the shell's pid.
pid_t Spawn(const std::string& command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The shell leads a process group of its own, so StopGroup can kill it together with its
        // descendants by the negative pid.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers copied from the test
        // process.
        _exit(127);
    }
    return pid;
}

void StopGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Waits until the file appears (the peer took its locks).
bool AwaitFile(const std::string& path)
{
    // At most 3000 pauses of 5 ms, about 15 s, before the last look decides.
    for (int i = 0; i < 3000 && !Exists(path); ++i) VykPlatform::SleepMs(5);
    return Exists(path);
}

} // namespace

TEST_F(NamedMutexTest, SecondOpenerSeesItExistAndWaitsForTheOwner)
{
    NamedMutex first, second;
    ASSERT_TRUE(first.Open("_MSIExecute"));
    EXPECT_FALSE(first.AlreadyExisted());
    // The "Global\" prefix does not make another mutex: both spellings meet on the same one.
    ASSERT_TRUE(second.Open("Global\\_MSIExecute"));
    EXPECT_TRUE(second.AlreadyExisted());

    EXPECT_EQ(MutexWait::Acquired, first.Wait(0));
    EXPECT_TRUE(first.Owned());
    EXPECT_EQ(MutexWait::TimedOut, second.Wait(0));
    EXPECT_EQ(MutexWait::TimedOut, second.Wait(30));
    EXPECT_TRUE(first.Release());
    // The first Release gave up ownership, so a second one has nothing to release.
    EXPECT_FALSE(first.Release());
    EXPECT_EQ(MutexWait::Acquired, second.Wait(30));

    // Closing an owning handle releases it; once every handle is closed it no longer exists.
    second.Close();
    EXPECT_EQ(MutexWait::Acquired, first.Wait(0));
    first.Close();
    NamedMutex third;
    ASSERT_TRUE(third.Open("_MSIExecute"));
    EXPECT_FALSE(third.AlreadyExisted());
}

TEST_F(NamedMutexTest, WaitEndsWhenTheOwnerReleasesInAnotherThread)
{
    NamedMutex owner, waiter;
    ASSERT_TRUE(owner.Open("m1"));
    ASSERT_EQ(MutexWait::Acquired, owner.Wait(0));
    ASSERT_TRUE(waiter.Open("m1"));
    std::thread releaser([&] {
        VykPlatform::SleepMs(50);
        owner.Release();
    });
    // An EXPECT, so that a failure still reaches the join; destroying a joinable thread would end
    // the program.
    EXPECT_EQ(MutexWait::Acquired, waiter.Wait(60000));
    releaser.join();
}

TEST_F(NamedMutexTest, MalformedNamesAndNoRootAreRefused)
{
    // "Global\" is refused because nothing is left after the prefix.
    for (const char* name : {"", "a/b", "..", ".hidden", "x\\y", "bad name", "Global\\"}) {
        NamedMutex m;
        VykPlatform::SystemError error{};
        EXPECT_FALSE(m.Open(name, &error)) << name;
        EXPECT_EQ(87u, error.code) << name;
        EXPECT_EQ(MutexWait::Failed, m.Wait(0)) << name;
    }
    EXPECT_EQ(m_dir + "/mutex/_MSIExecute", NamedMutex::LockPath("_MSIExecute"));
    EXPECT_EQ("", NamedMutex::LockPath("../x"));
}

TEST_F(NamedMutexTest, AFlockPeerOwnsItAndItsDeathFreesIt)
{
    NamedMutex probe;
    ASSERT_TRUE(probe.Open("_MSIExecute")); // makes the folder
    probe.Close();
    const std::string lock = NamedMutex::LockPath("_MSIExecute");
    const std::string ready = m_dir + "/ready";
    // The outer flock holds the ".open" file shared, the inner one holds the lock itself
    // exclusively. With -o the commands they run do not inherit the locks, and the marker is
    // touched after both are taken.
    const pid_t peer = Spawn("exec flock -o -s '" + lock + ".open' flock -o '" + lock + "' sh -c 'touch " + ready +
                             "; exec sleep 60'");
    ASSERT_TRUE(AwaitFile(ready));

    NamedMutex m;
    ASSERT_TRUE(m.Open("_MSIExecute"));
    EXPECT_TRUE(m.AlreadyExisted());
    EXPECT_EQ(MutexWait::TimedOut, m.Wait(20));
    StopGroup(peer);
    // StopGroup reaps the group's first process only, and the inner flock may end a moment later,
    // hence a wait with time to spare.
    EXPECT_EQ(MutexWait::Acquired, m.Wait(60000));
}
