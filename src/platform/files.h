#pragma once

#include <QString>

// Whether any file-system entry exists at path, a dangling symbolic link included.
bool lkEntryExists(const QString& path);

// Removes whatever is at path: a folder with all it holds, or a file or symbolic link
// (never what a link points to). True when nothing is left there.
bool lkRemoveItem(const QString& path);
