#include "files/TestHooks.h"

namespace FileTestHooks {

std::function<void(const QString &dir)> AfterDirectoryOpened;

} // namespace FileTestHooks
