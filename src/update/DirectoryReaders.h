#pragma once

#include "files/DirectoryScan.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

/// The queue of a breadth-first walk, whose directories a few threads of its own read ahead
/// of the walk. The walk appends directories in its order and takes them back, each with its
/// listing, in the same order; what the walk reports therefore does not depend on the
/// threads, which only read. A directory no thread has started on yet is read by the walk
/// itself when it takes it; with no threads that is every directory. Destroying the queue
/// stops the threads (a listing in progress ends after its current entry) and joins them.
class TDirectoryReaders
{
public:
    /// One directory taken from the queue.
    struct TTaken
    {
        DirectoryScan::NativeString Dir;
        DirectoryScan::Listing Listing;
    };

    /// Reads with `walk` and looks up `name` in every directory, on `threads` threads (fewer
    /// when the system gives fewer), at most `ahead` directories beyond the queue's front.
    TDirectoryReaders(const DirectoryScan::Walk &walk, DirectoryScan::NativeString name,
                      int threads, std::size_t ahead = DefaultAhead);
    ~TDirectoryReaders();
    TDirectoryReaders(const TDirectoryReaders &) = delete;
    TDirectoryReaders &operator=(const TDirectoryReaders &) = delete;

    /// Appends `dirs`, each ending in the separator, in their order.
    void Push(std::vector<DirectoryScan::NativeString> dirs);
    /// True when every directory appended has been taken.
    bool Empty() const;
    /// Removes the front directory and returns it with its listing, waiting for the thread
    /// that reads it when one does. Not to be called when Empty().
    TTaken Take();

    /// Directories read ahead at most by default: enough to keep the threads busy while the
    /// walk reports, little memory.
    static constexpr std::size_t DefaultAhead = 256;

private:
    enum class TState { Queued, Reading, Ready };
    struct TItem
    {
        DirectoryScan::NativeString dir;
        TState state = TState::Queued;
        DirectoryScan::Listing listing;
        std::exception_ptr error;
    };

    void ReaderLoop();
    /// Whether a thread may start on the next unread directory; under m_lock.
    bool WorkWaiting() const;

    // Settings
    const DirectoryScan::Walk &m_walk;
    const DirectoryScan::NativeString m_name;
    const std::size_t m_ahead;

    // State, under m_lock
    mutable std::mutex m_lock;
    std::condition_variable m_work;  ///< a directory to read, or the end
    std::condition_variable m_ready; ///< a directory read
    std::deque<TItem> m_items;       ///< from the queue's front on
    std::size_t m_taken = 0;         ///< directories taken: the front's place in the walk
    std::size_t m_next = 0;          ///< place of the first directory no one started on
    std::atomic<bool> m_stop{false};

    std::vector<std::thread> m_threads;
};
