#include "app/WindowProcess.h"

#include <QThreadPool>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

#ifdef __GLIBC__
// Above the socket's largest read block (1 MiB and its header), so that such a block comes
// from the heap; the heap keeps two of them free rather than giving them back at once.
constexpr int HeapBlockLimit = 1280 * 1024;
constexpr int HeapKeepFree = 2 * HeapBlockLimit;
#endif

} // namespace

void WindowProcess::Prepare()
{
    QThreadPool::globalInstance()->setMaxThreadCount(1);
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, HeapBlockLimit);
    mallopt(M_TRIM_THRESHOLD, HeapKeepFree);
#endif
}
