#pragma once

#include <QString>

#include <functional>

// Named points before each file-system call that writes an installed copy, its backup or a
// staged file. Tests hook them to kill the process or to fail the call at one exact point,
// so that what a crash or an I/O error leaves behind is checked step by step.
namespace FileSteps {

/// Called with the step's name before the call; returns true to make the call fail (as an
/// I/O error) instead of running it. It may also end the process there.
using THook = std::function<bool(const char *step)>;

/// Sets the hook for the whole process (empty: none). For tests only.
void SetHook(THook hook);

/// Whether the step `step` is to fail; false when no hook is set.
bool Fails(const char *step);

/// The reason a step that the hook made fail gives.
QString InjectedReason();

} // namespace FileSteps
