#pragma once

#include <functional>

/// Runs the event loop until `done()` holds or `seconds` have passed; returns done().
bool WaitUntil(const std::function<bool()> &done, int seconds = 10);

/// Runs the event loop for `milliseconds`, for tests that check that nothing happens.
void PumpEvents(int milliseconds);
