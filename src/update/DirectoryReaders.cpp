#include "update/DirectoryReaders.h"

#include <system_error>
#include <utility>

using DirectoryScan::Listing;
using DirectoryScan::NativeString;

TDirectoryReaders::TDirectoryReaders(const DirectoryScan::Walk &walk, NativeString name,
                                     int threads, std::size_t ahead)
    : m_walk(walk), m_name(std::move(name)), m_ahead(ahead > 0 ? ahead : 1)
{
    for (int i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { ReaderLoop(); });
        } catch (const std::system_error &) {
            break; // the walk reads what the threads it has do not
        }
    }
}

TDirectoryReaders::~TDirectoryReaders()
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void TDirectoryReaders::Push(std::vector<NativeString> dirs)
{
    if (dirs.empty())
        return;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        for (NativeString &dir : dirs)
            m_items.emplace_back().dir = std::move(dir);
        wake = !m_threads.empty() && WorkWaiting();
    }
    if (wake)
        m_work.notify_all();
}

bool TDirectoryReaders::Empty() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_items.empty();
}

TDirectoryReaders::TTaken TDirectoryReaders::Take()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_items.front().state == TState::Queued) {
        // No thread has started on it (it is the first unread one): read it here rather
        // than wait for one to.
        ++m_next;
        m_items.front().state = TState::Reading;
        const NativeString dir = m_items.front().dir;
        lock.unlock();
        Listing listing = m_walk.Read(dir, m_name, m_stop);
        lock.lock();
        m_items.front().listing = std::move(listing);
        m_items.front().state = TState::Ready;
    } else {
        m_ready.wait(lock, [this] { return m_items.front().state == TState::Ready; });
    }
    TItem item = std::move(m_items.front());
    m_items.pop_front();
    ++m_taken;
    // Threads held back by the limit go on once half of what they read ahead has been
    // taken, rather than for every directory taken: one wake-up for many directories.
    const bool wake = !m_threads.empty() && m_next - m_taken == m_ahead / 2 && WorkWaiting();
    lock.unlock();
    if (wake)
        m_work.notify_all();
    if (item.error)
        std::rethrow_exception(item.error);
    return TTaken{std::move(item.dir), std::move(item.listing)};
}

bool TDirectoryReaders::WorkWaiting() const
{
    return m_next < m_taken + m_items.size() && m_next < m_taken + m_ahead;
}

void TDirectoryReaders::ReaderLoop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || WorkWaiting(); });
        if (m_stop)
            return;
        const std::size_t place = m_next++;
        m_items[place - m_taken].state = TState::Reading;
        const NativeString dir = m_items[place - m_taken].dir;
        lock.unlock();
        Listing listing;
        std::exception_ptr error;
        try {
            listing = m_walk.Read(dir, m_name, m_stop);
        } catch (...) {
            error = std::current_exception(); // raised where the walk takes it
        }
        lock.lock();
        // Directories are taken only once read, so this one is still in the queue.
        TItem &item = m_items[place - m_taken];
        item.listing = std::move(listing);
        item.error = error;
        item.state = TState::Ready;
        if (place == m_taken)
            m_ready.notify_one();
    }
}
