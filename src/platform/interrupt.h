#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a signal on the main thread, so a command-line run can
// cancel its work and clean up instead of dying mid-download. After the first one the
// default handling is back: a second Ctrl+C ends the process at once. SIGTSTP (Ctrl+Z) is
// told as suspending, then the process stops as it would have; once continued (SIGCONT), as
// continued.
class LKInterruptWatcher : public QObject
{
    Q_OBJECT
public:
    explicit LKInterruptWatcher(QObject* parent = nullptr);
    ~LKInterruptWatcher() override;

    bool isActive() const { return m_notifier != nullptr; }

signals:
    void interrupted(int signalNumber);
    // Connected directly: the process stops once the slots have returned.
    void suspending();
    void continued();

private:
    QSocketNotifier* m_notifier = nullptr;
};
