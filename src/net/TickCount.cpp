/*
 * Serves a millisecond counter from the steady clock, or from a replaceable source while one is
 * set.
 */
#include "net/TickCount.h"

#include <chrono>
#include <utility>

namespace {

std::function<uint32_t()> &TickSource()
{
    static std::function<uint32_t()> source;
    return source;
}

uint32_t SystemTicks()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Keeps the low 32 bits, so 4294967301 ms reads as 5.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

} // namespace

uint32_t GetTickCount()
{
    const auto &source = TickSource();
    return source ? source() : SystemTicks();
}

void SetTickCountSource(std::function<uint32_t()> source)
{
    TickSource() = std::move(source);
}
