#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// Starts the disk's writeback of files while more are being written, on a thread of its own
// (starting it can block while the disk's queue is full), so the sync before the swap has
// little left to do. Only a hint: that sync is what counts.
class LKWriteback
{
public:
    LKWriteback();
    ~LKWriteback();
    LKWriteback(const LKWriteback&) = delete;
    LKWriteback& operator=(const LKWriteback&) = delete;

    // The pages of fd from `from` to its end; fd stays the caller's.
    void start(int fd, unsigned long long from);
    // Waits for what was asked; 0, or the errno of a close that failed (a write that never
    // reached the disk).
    int finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<int, unsigned long long>> m_queued; // own descriptors
    bool m_busy = false;
    bool m_stop = false;
    int m_error = 0;
    std::thread m_thread;
};
