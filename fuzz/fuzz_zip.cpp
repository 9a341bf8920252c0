#include "platform/archive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Any bytes as a downloaded archive: reading its central directory and unpacking it must not
// crash, and whatever unpacking does, nothing may appear beside the staging folder, and no
// link left inside it may lead out of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir sandbox;
    const QString zip = sandbox.filePath(QStringLiteral("input.zip"));
    const QString outer = sandbox.filePath(QStringLiteral("outer"));
    const QString staging = outer + QStringLiteral("/staging");
    QDir(outer).removeRecursively();
    QDir().mkpath(staging);
    QFile file(zip);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();

    LKError error;
    if (const auto content = lkZipContent(zip, &error)) {
        if (content->bytes < 0 || content->entries < 0)
            std::abort();
    }
    lkExtractZip(zip, staging, &error);

    if (QDir(outer).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                              QDir::NoDotAndDotDot) != QStringList{QStringLiteral("staging")}) {
        std::fprintf(stderr, "something was written beside the staging folder\n");
        std::abort();
    }
    const QString root = QFileInfo(staging).canonicalFilePath() + QLatin1Char('/');
    QDirIterator it(staging, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        const QString target = entry.canonicalFilePath();
        if (!target.isEmpty() && !target.startsWith(root) && target + QLatin1Char('/') != root) {
            std::fprintf(stderr, "a link leads out of the staging folder: %s\n",
                         qPrintable(entry.filePath()));
            std::abort();
        }
    }
    return 0;
}
