#pragma once

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <source_location>

// Tests that inject a fault through a file system of their own need the right to mount
// (root in a container usually has it). Where they cannot get it, they are not run: with
// CI=true in the environment that is a failure of the test, elsewhere a skip announced with
// a warning banner, so that a run without the right never passes for a tested one.
//
// Usage, first thing in the test function:
//     LKTmpfs disk(8 << 20);
//     if (!disk.ready())
//         return;
// ready() has already reported the failure or the skip when it returns false.

// Whether this run is the continuous integration's, where nothing may go untested.
bool lkStrictRun();

// Reports that the running test cannot do its work without what is named ("a small file
// system of its own"), and why; false, for the caller to return at once.
bool lkMissingCapability(const QString& what, const QString& why,
                         std::source_location where = std::source_location::current());

// A small tmpfs mounted on a temporary folder, in a mount namespace of this test process's
// own (so nothing outside sees it), for real full-disk failures; optionally read-only.
class LKTmpfs
{
public:
    // inodes > 0 also limits the number of files and folders.
    explicit LKTmpfs(qint64 bytes, qint64 inodes = 0, bool readOnly = false);
    ~LKTmpfs();
    LKTmpfs(const LKTmpfs&) = delete;
    LKTmpfs& operator=(const LKTmpfs&) = delete;

    bool ok() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_dir.path(); }
    // ok(), or the failure or skip reported as above.
    bool ready(std::source_location where = std::source_location::current()) const;

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_error;
};

// A temporary folder seen through a FUSE file system (bindfs) in this process's own mount
// namespace: a real file system that refuses RENAME_EXCHANGE, as many FUSE and network file
// systems do.
class LKFuseFolder
{
public:
    LKFuseFolder();
    ~LKFuseFolder();
    LKFuseFolder(const LKFuseFolder&) = delete;
    LKFuseFolder& operator=(const LKFuseFolder&) = delete;

    bool ok() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_mount.path(); }
    bool ready(std::source_location where = std::source_location::current()) const;

private:
    QTemporaryDir m_source;
    QTemporaryDir m_mount;
    bool m_mounted = false;
    QString m_error;
};

// An XFS image that shares blocks (mkfs.xfs -m reflink=1; xfsprogs from scripts/deps.sh),
// sparse in a temporary folder, loop-mounted in this process's own mount namespace: a real
// file system where copy_file_range clones extents instead of copying bytes.
class LKSharingDisk
{
public:
    LKSharingDisk();
    ~LKSharingDisk();
    LKSharingDisk(const LKSharingDisk&) = delete;
    LKSharingDisk& operator=(const LKSharingDisk&) = delete;

    bool ok() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_mount.path(); }
    bool ready(std::source_location where = std::source_location::current()) const;

private:
    QTemporaryDir m_image;
    QTemporaryDir m_mount;
    bool m_mounted = false;
    QString m_error;
};

// Runs work in a forked child process under an unprivileged user (nobody) where this process
// is root, as itself otherwise, for checks that root would pass (access(), permissions).
// Returns work's result (0–255), or -1 when the child could not run it.
int lkRunUnprivileged(const std::function<int()>& work);

// Writes a file at path until the disk is full, leaving about keepFree bytes; true when the
// file system is that full afterwards.
bool lkFillDisk(const QString& path, qint64 keepFree);
