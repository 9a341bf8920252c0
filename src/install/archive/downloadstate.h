#pragma once

// Where a download stands. The worker moves through preparing … done on its thread;
// LKDownload, on its own, only goes idle → running → (stopping →) done, or through failing
// when it was cancelled before it started.
enum class LKDownloadState {
    idle,           // start() not called yet
    running,        // the worker has it
    preparing,      // the folder, the partial, the space
    requesting,     // a request is out; its response not taken yet
    receiving,      // the taken body goes to the file
    waitingToRetry, // the connection broke; the next request after a delay
    restarting,     // resuming was ruled out inside a libcurl call; starts over after it
    failing,        // a failure decided but not carried out yet
    stopping,       // cancel() or stop() was asked
    completing,     // the partial becomes the archive
    done,           // the outcome is out
};
