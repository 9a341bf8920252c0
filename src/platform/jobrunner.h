#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// The thread of one long job (an update, a check, a repair, an estimate, a hasher), owned by
// the object that starts it: runs the work there and delivers what the work posts, its end
// included, on the receiver's thread by a queued call. Only the first start() runs anything.
// Destroying the runner waits for the work (its owner asks the work to stop first), and
// nothing posted is delivered once the runner is gone.
class LKJobRunner
{
public:
    // name: the thread's, as ps and a debugger show it (at most 15 characters). No receiver
    // for work that posts nothing (a hasher fed by its owner).
    LKJobRunner(QObject* receiver, const char* name);
    ~LKJobRunner();
    LKJobRunner(const LKJobRunner&) = delete;
    LKJobRunner& operator=(const LKJobRunner&) = delete;

    // Runs work on the thread; false, and a line in the log, when the runner has started
    // before.
    bool start(std::function<void()> work);
    // The same, then done(what work returned) on the receiver's thread.
    template <typename Work, typename Done> bool start(Work work, Done done)
    {
        return start([this, work = std::move(work), done = std::move(done)]() mutable {
            post([done = std::move(done), result = work()]() mutable { done(std::move(result)); });
        });
    }
    bool started() const { return m_started; }
    // Waits for the work to return; at once when it is not running.
    void wait();

    // From any thread: call runs on the receiver's thread, unless the runner is gone by then.
    void post(std::function<void()> call) const;
    // A progress report for the work's threads (any number of them): passes done of total on
    // to deliver, on the receiver's thread, at most once per percent.
    std::function<void(qint64, qint64)>
    progress(std::function<void(qint64 done, qint64 total)> deliver) const;

private:
    QObject* const m_receiver;
    const char* const m_name;
    const std::shared_ptr<std::atomic_bool> m_alive;
    bool m_started = false;
    std::thread m_thread;
};

// Runs work on the machine's cores at once, on at most `most` threads (the caller's among
// them), and returns when each has returned. The work shares its items out itself (by an
// atomic index), so whichever thread is free takes the next one.
void lkRunOnThreads(qsizetype most, const std::function<void()>& work);
