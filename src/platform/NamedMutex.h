#pragma once
// Named system mutexes shared between processes: a lock file per name in the folder "mutex"
// under the platform root (mode 0700). Owning the mutex is an exclusive flock on the file NAME;
// every open handle holds a shared flock on NAME.open, which is how an opener learns whether
// the mutex existed already. Locks belong to the open file, so two handles of one process are
// as separate as two processes, and a process that dies gives up what it held.
//
// Another program holds the mutex by locking the file itself, e.g.
//   flock -s ROOT/mutex/NAME.open flock ROOT/mutex/NAME sleep 30
// (holding only ROOT/mutex/NAME makes the mutex owned without telling openers it exists).
//
// Names are letters, digits, '_', '-' and '.' (not leading), at most 200 characters; the
// Windows prefixes "Global\" and "Local\" are accepted and ignored.
#include <cstdint>
#include <string>
#include "platform/Errors.h"
#include "platform/Export.h"

namespace VykPlatform {

enum class MutexWait { Acquired, TimedOut, Failed };

class VYK_EXPORT NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates or opens the mutex, not owned. False with error set when the name is malformed
    // (87), no platform root is set (3) or the lock files cannot be made. AlreadyExisted()
    // tells whether another handle had it open (two openers racing may both see it new).
    bool Open(const std::string& name, SystemError* error = nullptr);
    bool IsOpen() const { return m_presence >= 0; }
    bool AlreadyExisted() const { return m_existed; }
    // Waits at most timeoutMs for ownership (0: just tries).
    MutexWait Wait(uint32_t timeoutMs, SystemError* error = nullptr);
    // Gives up ownership; false when not owned.
    bool Release();
    bool Owned() const { return m_owned; }
    // Releases an owned mutex and closes the handle.
    void Close();

    // Path of the lock file owners lock, "" when the name is malformed or no root is set.
    static std::string LockPath(const std::string& name);

private:
    int m_presence = -1;
    int m_owner = -1;
    bool m_existed = false;
    bool m_owned = false;
};

} // namespace VykPlatform
