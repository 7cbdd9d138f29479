#pragma once

#include <cstdint>
#include <functional>

/// Milliseconds since an arbitrary start, as a 32-bit counter that wraps
/// about every 49.7 days. Tests replace the source to put the wrap where they need it.
uint32_t GetTickCount();

/// Replaces the counter's source; an empty function restores the system clock.
void SetTickCountSource(std::function<uint32_t()> source);

/// Milliseconds from `start` to `now` across a wrap of the counter.
inline uint32_t TickDiff(uint32_t start, uint32_t now)
{
    return now - start;
}
