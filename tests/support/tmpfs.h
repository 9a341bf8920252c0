#pragma once

#include <QString>
#include <QTemporaryDir>

// A small tmpfs mounted on a temporary folder, in a mount namespace of this test process's
// own (so nothing outside sees it), for real full-disk failures. Needs the right to mount
// (root in a container usually has it); ok() says whether it worked, error() why not.
class LKTmpfs
{
public:
    // inodes > 0 also limits the number of files and folders.
    explicit LKTmpfs(qint64 bytes, qint64 inodes = 0);
    ~LKTmpfs();
    LKTmpfs(const LKTmpfs&) = delete;
    LKTmpfs& operator=(const LKTmpfs&) = delete;

    bool ok() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_error;
};

// Writes a file at path until the disk is full, leaving about keepFree bytes; true when the
// file system is that full afterwards.
bool lkFillDisk(const QString& path, qint64 keepFree);
