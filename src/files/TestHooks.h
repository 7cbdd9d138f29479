#pragma once

#include <QString>

#include <functional>

// Points in the file layer at which a test may change the tree, so that a race between a run
// and another account is played out at exactly the moment it is about, never left to timing.
// Each hook is empty outside tests.
namespace FileTestHooks {

/// A restore has opened the directory of an installed copy (its handle is what every later
/// step uses) and opens none of its backups yet; called with the directory's path.
extern std::function<void(const QString &dir)> AfterDirectoryOpened;

} // namespace FileTestHooks
