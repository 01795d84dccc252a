#pragma once
// Sockets the agent listens on and small facts about addresses: dual-stack and listening
// sockets (always close-on-exec), the IP versions the host supports, the IPv6-literal test,
// the loopback-peer test and name resolution; and the wakeable select: events tied to
// sockets that a thread's Awaken also sets, a wait over them that sorts what happened into
// read, write and error lists, and the release of an event.
//
// Sockets and events cross interfaces as unsigned 64-bit numbers; all bits set is none. A
// socket is its descriptor; an event is its number in the platform's event registry.
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include <list>
#include "platform/Export.h"

namespace VykCore {

constexpr uint64_t kInvalidSocket = ~uint64_t(0);
constexpr uint64_t kInvalidEvent = ~uint64_t(0);

// An IPv6 socket of the type and protocol that also carries IPv4; kInvalidSocket when the
// socket or its option fails.
VYK_EXPORT uint64_t CreateDualStackSocket(int type, int protocol);
// A listening TCP socket, dual stack when possible, on the loopback address or (allInterfaces)
// every interface. On failure error (the Windows code) and errorText are set.
VYK_EXPORT uint64_t CreateListenSocket(bool allInterfaces, int port, int backlog, unsigned long& error,
                                       wxString& errorText);
VYK_EXPORT uint64_t CreateListenIpv4Socket(bool allInterfaces, int port, int backlog, unsigned long& error,
                                           wxString& errorText);
VYK_EXPORT uint64_t CreateListenedSocket(bool allInterfaces, int port, int backlog, unsigned long& error,
                                         wxString& errorText, bool ipv4Only);
VYK_EXPORT bool IpVersionsSupported(bool& ipv4, bool& ipv6);
// A shape test of the whole text: groups of up to four hex digits between colons.
VYK_EXPORT bool IsIPv6Host(const wxString& text);
// The connected peer is ::1, ::ffff:127.0.0.1 or 127.0.0.1.
VYK_EXPORT bool PeerIsLoopback(uint64_t socket);
// Appends the numeric addresses of the host; 0 on success, -1 on failure.
VYK_EXPORT int NetResolveAddr(const wxString& host, int ipv4Only, std::list<wxString>& addresses);

// One event per socket (kInvalidEvent where none could be tied to it), in an array the caller
// releases with free. False only when the array cannot be allocated. flag is always true.
VYK_EXPORT bool MakeWakeable(const uint64_t* sockets, size_t count, uint64_t*& events, size_t& eventCount,
                             bool& flag);
// Waits (timeoutMs, 0xFFFFFFFF without limit) on the events and their sockets; socket i belongs
// to event i. Results are written in place at the front of the arrays passed: pending
// connections into the read array, closed peers into the write array; the sockets whose
// connection failed into a new array in errorSockets (released with free). Results whose
// array was not passed are dropped. Returns the number of results (0 also when only woken),
// 0 with "timeout", or -1 with the error text.
VYK_EXPORT int WakeableSelect(const uint64_t* events, size_t eventCount, uint64_t* readSockets, size_t& readCount,
                              uint64_t* writeSockets, size_t& writeCount, uint32_t timeoutMs,
                              uint64_t*& errorSockets, size_t& errorCount, wxString& errorText);
VYK_EXPORT void CloseEvent(uint64_t event);

} // namespace VykCore
