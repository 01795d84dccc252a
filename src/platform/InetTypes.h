#pragma once
// The system's IPv6 address type, for records that keep addresses as the kernel gives them,
// without the network headers at their users.
#include <netinet/in.h>

namespace VykPlatform {
using In6Address = ::in6_addr;
} // namespace VykPlatform
