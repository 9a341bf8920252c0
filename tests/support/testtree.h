#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// A folder's content by relative path: a file's bytes, "<dir>" for a folder, "<link>" and the
// target for a symbolic link (not followed).
using LKTree = QMap<QString, QByteArray>;

LKTree lkReadTree(const QString& dir);

// Makes the tree's folders and files below dir (it makes no links). A file it cannot write
// ends the test process, so no test runs on a setup it did not get.
void lkWriteTree(const QString& dir, const LKTree& tree);
