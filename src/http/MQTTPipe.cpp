// The MQTT transport over the local pipe: open with back-off while the pipe is busy, reads
// and writes that wait with the waiter's time-out beside its cancel event.
#include "http/MQTTWire.h"

#include <cerrno>
#include <string>

#include "common/SecureString.h"
#include "platform/LocalPipe.h"
#include "platform/Sleep.h"

namespace VykCore {

using VykPlatform::PipeError;
using VykPlatform::PipeWaitResult;

namespace {

// Waits on the pipe (or the cancel event alone) and turns a cancel into the done flag.
PipeWaitResult WaitPipe(mqtt_waiter& w, int handle, bool forWrite, int32_t ms, PipeError& err)
{
    const PipeWaitResult rc = VykPlatform::LocalPipeWait(handle, forWrite, w.cancel.get(), ms, err);
    // The done flag outlasts the event's signal, so later reads and writes stop at their own check
    // without waiting.
    if (rc == PipeWaitResult::Cancelled) w.done = true;
    return rc;
}

void RecordDone(mqtt_socket& s) { mqtts_record(s, "isdone", 0, 0); }

void RecordAndClose(mqtt_socket& s, const char* where, const PipeError& err)
{
    // The cause stays readable after the close, because mqtts_close leaves the recorded fields
    // alone.
    mqtts_record(s, where, err.code, err.sysErrno);
    mqtts_close(s);
}

} // namespace

void mqtts_record(mqtt_socket& s, const char* where, uint32_t code, int sysErrno)
{
    s.where = where;
    s.code = code;
    s.sysErrno = sysErrno;
}

// Gives the next pause in milliseconds, or -1 when the time-out is used up. With time-out 1000,
// 900 waited and a delay of 400 it returns 100; the following call returns -1.
int64_t mqtt_backoff_next(mqtt_backoff& b, int32_t timeout)
{
    if (timeout >= 0 && b.waited >= uint64_t(timeout)) return -1;
    uint64_t d = b.delay;
    // The check above has ensured that waited is below the time-out, so the unsigned subtraction
    // cannot wrap.
    if (timeout >= 0 && d > uint64_t(timeout) - b.waited) d = uint64_t(timeout) - b.waited;
    b.waited += d;
    // Doubling stops once the delay reaches 10000, so 6000 grows to 12000 and stays there.
    if (b.delay < 10000) b.delay *= 2;
    return int64_t(d);
}

bool mqtts_open(mqtt_socket& s, mqtt_waiter& w)
{
    if (w.done) {
        RecordDone(s);
        return false;
    }
    // Opening over a live handle would leak it.
    if (s.open) mqtts_close(s);
    const std::string name = s.path ? std::string(s.path, size_t(s.pathLength)) : std::string();
    mqtt_backoff backoff;
    for (;;) {
        PipeError err;
        const int fd = VykPlatform::LocalPipeOpen(name, err);
        if (fd >= 0) {
            // The pipe end is made close-on-exec by the stand-in: no child inherits it.
            s.handle = fd;
            s.open = true;
            return true;
        }
        mqtts_record(s, "CreateFile", err.code, err.sysErrno);
        // Only a busy pipe is worth another try; other errors end the call with the cause just
        // recorded.
        if (err.code != VykPlatform::kErrorPipeBusy) return false;
        if (w.done) {
            RecordDone(s);
            return false;
        }
        const int64_t delay = mqtt_backoff_next(backoff, w.timeout);
        if (delay < 0) {
            mqtts_record(s, "connect timeout", VykPlatform::kErrorPipeBusy, EAGAIN);
            return false;
        }
        if (w.cancel) {
            PipeError waitErr;
            // The pause is a wait on the cancel event alone, so a thread's exit cuts it short.
            // Running out of time is the normal end of a pause here.
            const PipeWaitResult rc = WaitPipe(w, kMqttInvalidHandle, false, int32_t(delay), waitErr);
            if (rc == PipeWaitResult::Cancelled) {
                RecordDone(s);
                return false;
            }
            if (rc == PipeWaitResult::Failed) {
                mqtts_record(s, "WaitForObjects", waitErr.code, waitErr.sysErrno);
                return false;
            }
        } else if (delay > 0) {
            VykPlatform::SleepMs(uint32_t(delay));
        }
        // Counts the pauses, not the time spent in the open calls.
        if (w.timeout >= 0 && backoff.waited >= uint64_t(w.timeout)) {
            mqtts_record(s, "connect timeout", VykPlatform::kErrorPipeBusy, EAGAIN);
            return false;
        }
    }
}

// Opens the pipe and sends CONNECT; reading the CONNACK is left to the caller. The pointers in s
// must be valid during the call.
bool mqtts_connect(mqtt_socket& s, mqtt_waiter& w)
{
    if (!mqtts_open(s, w)) return false;
    unsigned char packet[kMqttBufferSize];
    const size_t n = mqtt_pack_connect(packet, s.clientId, s.clientIdLength, s.user, s.userLength, s.password,
                                       s.passwordLength);
    // The result is held back so that the wipe below also runs after a failed write.
    const bool ok = mqtts_write(s, w, packet, n);
    // The packet holds the password.
    wxSecureString::Cleanse(packet, n);
    return ok;
}

bool mqtts_subscribe(mqtt_socket& s, mqtt_waiter& w, const char* const* filters)
{
    size_t count = 0;
    while (filters && filters[count]) ++count;
    unsigned char packet[kMqttBufferSize];
    // The id taken here stays in s.packetId, where callers pick it up to recognise the SUBACK.
    const size_t n = mqtt_pack_subscribe(packet, mqtt_next_packet_id(s), count, filters);
    return mqtts_write(s, w, packet, n);
}

// Sends just the head. The caller must follow with exactly payloadLength bytes, or the broker
// would take the start of the next packet for payload.
bool mqtts_publish(mqtt_socket& s, mqtt_waiter& w, int qos, const char* topic, uint64_t topicLength,
                   uint64_t payloadLength)
{
    unsigned char packet[kMqttBufferSize];
    size_t n;
    if (qos == 0)
        n = mqtt_pack_publish0(packet, topic, topicLength, payloadLength);
    else if (qos == 1)
        n = mqtt_pack_publish1(packet, mqtt_next_packet_id(s), topic, topicLength, payloadLength);
    else
        return true;
    return mqtts_write(s, w, packet, n);
}

bool mqtts_write(mqtt_socket& s, mqtt_waiter& w, const void* bytes, uint64_t count)
{
    if (count == 0) {
        mqtts_record(s, "write len==0", 0, 0);
        return false;
    }
    if (w.done) {
        RecordDone(s);
        return false;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t left = count;
    while (left) {
        PipeError err;
        const long n = VykPlatform::LocalPipeWrite(s.handle, p, size_t(left), err);
        if (n > 0) {
            // The pipe may take a part: if 6 of 10 bytes go, p moves by 6 and the loop sends the
            // other 4.
            p += n;
            left -= uint64_t(n);
            continue;
        }
        if (n < 0) {
            RecordAndClose(s, "write", err);
            return false;
        }
        // The pipe takes nothing now: wait until it does.
        const PipeWaitResult rc = WaitPipe(w, s.handle, true, w.timeout, err);
        if (rc == PipeWaitResult::Ready) continue;
        if (rc == PipeWaitResult::Cancelled) {
            // Unlike an error, a cancel leaves the pipe open, but done now bars further writes on
            // it, so half a packet is not followed by another.
            RecordDone(s);
            return false;
        }
        RecordAndClose(s, "wait write", err);
        return false;
    }
    return true;
}

// Returns as soon as there are bytes, often fewer than capacity. Zero means no data, with the
// cause in s, except for a zero capacity, which records nothing.
uint64_t mqtts_read(mqtt_socket& s, mqtt_waiter& w, void* buffer, uint64_t capacity)
{
    if (w.done) {
        RecordDone(s);
        return 0;
    }
    if (capacity == 0) return 0;
    PipeError err;
    long n = VykPlatform::LocalPipeRead(s.handle, buffer, size_t(capacity), err);
    if (n > 0) return uint64_t(n);
    if (n < 0) {
        RecordAndClose(s, "read", err);
        return 0;
    }
    for (;;) {
        const PipeWaitResult rc = WaitPipe(w, s.handle, false, w.timeout, err);
        if (rc == PipeWaitResult::Cancelled) {
            RecordDone(s);
            return 0;
        }
        if (rc != PipeWaitResult::Ready) {
            // A time-out ends here as well and closes the pipe, so a client whose Serve falls
            // silent has to reconnect.
            RecordAndClose(s, "wait read", err);
            return 0;
        }
        n = VykPlatform::LocalPipeRead(s.handle, buffer, size_t(capacity), err);
        // Ready without bytes leads to another wait, with the full time-out again.
        if (n > 0) return uint64_t(n);
        if (n < 0) {
            RecordAndClose(s, "wait read", err);
            return 0;
        }
    }
}

bool mqtts_wait(mqtt_socket& s, mqtt_waiter& w, int handle, int32_t ms, bool forWrite)
{
    (void)s;
    // False covers cancel, time-out and failure alike; after a cancel w.done is set as well.
    // Nothing is recorded or closed.
    if (w.done) return false;
    PipeError err;
    return WaitPipe(w, handle, forWrite, ms, err) == PipeWaitResult::Ready;
}

bool mqtts_close(mqtt_socket& s)
{
    bool ok = true;
    // Closing twice is harmless: the second call finds the invalid handle and returns true. The
    // state is reset even if the system call fails.
    if (s.handle != kMqttInvalidHandle) ok = VykPlatform::LocalPipeClose(s.handle);
    s.handle = kMqttInvalidHandle;
    s.open = false;
    return ok;
}

bool mqtts_disconnect(mqtt_socket& s, mqtt_waiter& w)
{
    static const unsigned char disconnect[2] = {0xE0, 0x00};
    // DISCONNECT has no body, hence the zero length. The close follows whatever the write gave.
    const bool written = mqtts_write(s, w, disconnect, sizeof disconnect);
    const bool closed = mqtts_close(s);
    return written && closed;
}

} // namespace VykCore
