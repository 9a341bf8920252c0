#include "install/remotezip/remotedirectory.h"
#include "install/stream/entrystream.h"
#include "platform/archive.h"
#include "platform/zipdirectory.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

// Any bytes as a downloaded archive: reading its central directory and unpacking it, as a whole
// file and as a stream of entries (the directory judged first), must not crash, and whatever
// either does, nothing outside the staging folder may change and no link left inside it may
// lead out of it.
//
// The staging folder lies four levels deep in a sandbox that holds decoy files at every
// level, so that "../" names, links and hard links out of it land on something watched.
// Where the process may mount (root), the sandbox is a tmpfs at a fixed path in a mount
// namespace of its own, so absolute names (zip.dict has the path) land there too.
namespace {

const QString fixedSandbox = QStringLiteral("/tmp/lk-fuzz-zip");
const QString stagingBelow = QStringLiteral("a/b/c/d/staging");

QString makeSandbox()
{
    QDir().mkpath(fixedSandbox);
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", QFile::encodeName(fixedSandbox).constData(), "tmpfs", 0,
                "size=64m,mode=0755") == 0)
        return fixedSandbox;
    static QTemporaryDir fallback;
    std::fprintf(stderr, "fuzz_zip: cannot mount a sandbox at %s; absolute names go unwatched\n",
                 qPrintable(fixedSandbox));
    return fallback.path();
}

// Every entry outside the staging folder (itself included): type, permissions, size, links, times
// and, for a link, its target.
QStringList snapshot(const QString& sandbox)
{
    QStringList entries;
    const QString staging = sandbox + u'/' + stagingBelow;
    QDirIterator it(sandbox, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == staging || path.startsWith(staging + u'/'))
            continue;
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        entries << QStringLiteral("%1 %2 %3 %4 %5.%6 %7")
                       .arg(path)
                       .arg(info.st_mode, 0, 8)
                       .arg(info.st_size)
                       .arg(info.st_nlink)
                       .arg(info.st_mtim.tv_sec)
                       .arg(info.st_mtim.tv_nsec)
                       .arg(S_ISLNK(info.st_mode) ? QFile::symLinkTarget(path) : QString());
    }
    entries.sort();
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString sandbox = [] {
        const QString root = makeSandbox();
        QDir(root).mkpath(stagingBelow);
        // Names taken relative to the working folder land beside the staging folder too.
        QDir::setCurrent(root + u'/' + stagingBelow.section(u'/', 0, -2));
        QString level = root;
        for (const QString& part : stagingBelow.split(u'/')) {
            QFile decoy(level + QStringLiteral("/decoy"));
            if (!decoy.open(QIODevice::WriteOnly) || decoy.write("decoy") != 5)
                std::abort();
            level += u'/' + part;
        }
        return root;
    }();
    const QString zip = sandbox + QStringLiteral("/input.zip");
    const QString staging = sandbox + u'/' + stagingBelow;
    QDir(staging).removeRecursively();
    QDir().mkpath(staging);
    QFile file(zip);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    const QStringList before = snapshot(sandbox);

    LKError error;
    if (const auto content = lkZipContent(zip, &error)) {
        if (content->bytes < 0 || content->entries < 0)
            std::abort();
    }
    lkExtractZip(zip, staging, &error);

    // The same bytes arriving from a server: judged by their directory, then streamed.
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto read = [&](quint64 offset, quint64 length) -> std::optional<QByteArray> {
        if (offset > quint64(bytes.size()) || length > quint64(bytes.size()) - offset)
            return std::nullopt;
        return bytes.mid(qsizetype(offset), qsizetype(length));
    };
    if (const auto directory = lkParseZipDirectory(size, read)) {
        LKRemoteDirectory judged = lkJudgeZipDirectory(*directory, size);
        if (judged.outcome == LKRemoteDirectory::Outcome::ready) {
            judged.archive.tail = bytes.mid(qsizetype(judged.archive.directoryOffset));
            LKEntryStream stream(judged.archive, staging + QStringLiteral("/streamed"),
                                 staging + QStringLiteral("/journal"));
            if (stream.open(&error)) {
                // In odd pieces, so headers and data are split across feeds.
                quint64 at = stream.resumeOffset();
                bool fed = true;
                while (fed && at < judged.archive.directoryOffset) {
                    const quint64 piece =
                        std::min<quint64>(judged.archive.directoryOffset - at, 4093);
                    fed = stream.feed(bytes.constData() + at, piece);
                    at += piece;
                }
                if (fed)
                    stream.finish();
            }
        }
    }

    const QStringList after = snapshot(sandbox);
    if (after != before) {
        std::fprintf(stderr, "something outside the staging folder changed:\n");
        for (const QString& entry : before)
            if (!after.contains(entry))
                std::fprintf(stderr, "  - %s\n", qPrintable(entry));
        for (const QString& entry : after)
            if (!before.contains(entry))
                std::fprintf(stderr, "  + %s\n", qPrintable(entry));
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
