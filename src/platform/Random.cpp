#include "platform/Random.h"
#include <sys/random.h>
#include <cerrno>

namespace VykPlatform {

bool RandomBytes(void* out, size_t n)
{
    if (n && !out) return false;
    unsigned char* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < n) {
        // A request above 32 MiB is answered in parts; an interrupted one may be too.
        const ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

} // namespace VykPlatform
