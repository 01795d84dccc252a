#pragma once
// Sleeping on a 32-bit word until another thread wakes it (the kernel's futex). Waking needs
// only the word's address, never its memory: a waker may wake a word whose owner has already
// stopped waiting and gone (whatever sleeps there later sees a spurious wake-up, which every
// sleeper on a word must expect anyway).
#include <atomic>
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

// Sleeps while *word holds expected, at most ms milliseconds (kInfinite of Event.h: no limit).
// Returns on a wake-up, a change of the word seen before sleeping, an interruption or the end
// of the time; the caller looks at what it waits for again.
VYK_EXPORT void SleepOnWord(const std::atomic<uint32_t>* word, uint32_t expected, uint32_t ms);
// Wakes one thread sleeping on the word, if any.
VYK_EXPORT void WakeOneOnWord(const std::atomic<uint32_t>* word);

} // namespace VykPlatform
