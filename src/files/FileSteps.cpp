/*
 * Keeps one process-wide hook that SetHook() replaces and Fails() consults.
 */
#include "files/FileSteps.h"

#include <utility>

namespace FileSteps {

namespace {

// Built on first use, so static initialisers elsewhere can call it early.
THook &Hook()
{
    static THook hook;
    return hook;
}

} // namespace

void SetHook(THook hook)
{
    Hook() = std::move(hook);
}

bool Fails(const char *step)
{
    const THook &hook = Hook();
    return hook && hook(step);
}

QString InjectedReason()
{
    return QStringLiteral("Input/output error (injected)");
}

} // namespace FileSteps
