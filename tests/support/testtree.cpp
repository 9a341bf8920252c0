/*
 * Turns a folder into a flat map of relative paths and back, so that tests can compare or set up
 * whole trees as values.
 */
#include "testtree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

LKTree lkReadTree(const QString& dir)
{
    LKTree tree;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QByteArray content;
        // Links are tested first, since isDir() follows them and would report a link to a folder
        // as a folder.
        if (info.isSymLink()) {
            content = "<link>" + QFile::encodeName(info.symLinkTarget());
        } else if (info.isDir()) {
            content = "<dir>";
        } else {
            QFile file(info.filePath());
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>";
        }
        tree.insert(QDir(dir).relativeFilePath(info.filePath()), content);
    }
    return tree;
}

void lkWriteTree(const QString& dir, const LKTree& tree)
{
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const QString path = QDir(dir).filePath(it.key());
        if (it.value() == "<dir>") {
            QDir().mkpath(path);
            continue;
        }
        // Parents are made as needed: "a/b.txt" creates "a" even when the tree has no entry for
        // it.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            qFatal("cannot write %s", qPrintable(path));
    }
}
