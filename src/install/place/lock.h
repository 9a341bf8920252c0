#pragma once

#include "platform/error.h"

#include <QString>
#include <memory>

// The exclusive right to change a base folder: an advisory lock on the file "lock" in the
// launcher's folder, which the kernel releases when the process ends in any way. Every
// process that touches the game folder or the working folders beside it holds it meanwhile.
class LKFolderLock
{
public:
    ~LKFolderLock();
    LKFolderLock(const LKFolderLock&) = delete;
    LKFolderLock& operator=(const LKFolderLock&) = delete;

    // Takes the lock without waiting, creating the folder and the file when missing. Nothing,
    // with a Polish error, when another holder has it or the file cannot be made. The lock
    // also conflicts with another take in the same process.
    static std::unique_ptr<LKFolderLock> take(const QString& launcherDir, LKError* error);

private:
    explicit LKFolderLock(int fd) : m_fd(fd) {}
    int m_fd;
};
