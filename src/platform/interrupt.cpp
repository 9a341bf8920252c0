/*
 * Carries signals out of handler context into Qt's event loop: the handler writes the signal's
 * number as one byte into a socket pair, and a notifier on the other end reads it and emits. The
 * pair belongs to the process and is kept once made, so a later watcher reuses it. Ending signals
 * and the terminal stop are installed separately, since a stop must leave Ctrl+C handling in
 * place.
 */
#include "interrupt.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a descriptor; the notifier reads it on the main thread.
int interruptPipe[2] = {-1, -1};

void onInterrupt(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(interruptPipe[1], &byte, 1);
}

void handle(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void handleStop(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

// Stops the process as SIGTSTP's default does; returns once it is continued.
void stopAsTerminalAsked()
{
    // With onInterrupt still installed, raise() would only write another byte and nothing would
    // stop.
    handleStop(SIG_DFL);
    ::raise(SIGTSTP);
    handleStop(onInterrupt);
}

} // namespace

LKInterruptWatcher::LKInterruptWatcher(QObject* parent) : QObject(parent)
{
    // On failure m_notifier stays null and no handler is installed, so the signals keep their
    // current handling.
    if (interruptPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, interruptPipe) != 0)
        return;
    m_notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(interruptPipe[0], &byte, 1) != 1)
            return;
        if (byte == SIGTSTP) {
            emit suspending();
            stopAsTerminalAsked();
            emit continued();
            return;
        }
        // Before the emit, so a second signal ends the process even while the slots are busy.
        handle(SIG_DFL);
        emit interrupted(byte);
    });
    handle(onInterrupt);
    handleStop(onInterrupt);
}

LKInterruptWatcher::~LKInterruptWatcher()
{
    if (m_notifier) {
        handle(SIG_DFL);
        handleStop(SIG_DFL);
    }
}
