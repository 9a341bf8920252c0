#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <sys/types.h>

// The staging folder, written through descriptors only: every parent is opened with
// O_NOFOLLOW relative to its own parent, so a link (planted, or made by the archive itself)
// is never followed. Failures return the errno; ELOOP, ENOTDIR and EEXIST mean the archive's
// names collide with what it already made.
class LKStagingTree
{
public:
    explicit LKStagingTree(int rootFd);
    ~LKStagingTree();
    LKStagingTree(const LKStagingTree&) = delete;
    LKStagingTree& operator=(const LKStagingTree&) = delete;

    int rootFd() const { return m_root; }

    // The folder holding the entry `parts` (made as needed); a descriptor this tree keeps,
    // or -1 with the errno in *errnum.
    int parent(const QStringList& parts, bool create, int* errnum);

    // A new file, open for writing; -1 with the errno.
    int createFile(const QStringList& parts, int* errnum);
    // A folder (or the one there) with the mode; 0 or the errno.
    int makeFolder(const QStringList& parts, mode_t mode);
    int makeLink(const QStringList& parts, const QByteArray& target, qint64 mtime);
    // Sets a folder's times; 0 or the errno.
    int setFolderTime(const QStringList& parts, qint64 mtime);
    // Removes the file or link at parts (never a folder); 0 when nothing is there any more.
    int removeEntry(const QStringList& parts);

private:
    static constexpr qsizetype keptFolders = 64;

    int m_root;
    // Parents kept open for the next entries: an archive's files alternate between a few
    // folders. All closed once there are keptFolders of them.
    QHash<QStringList, int> m_kept;
};
