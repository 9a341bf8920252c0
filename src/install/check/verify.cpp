/*
 * Compares the installed game's files with the list written for its build, and words the result
 * for the status line. lkVerifyGame() finds the record, takes the folder lock and reads the list;
 * lkCheckGameFiles() then spreads the files over threads running checkFile(), which share one
 * atomic counter for the next file and one for the bytes read. The states they leave are sorted
 * into the result afterwards, and extraFiles() walks the folder for what the list lacks.
 * LKVerifyJob runs this on another thread and stops it through one flag.
 */
#include "install/check/verify.h"

#include "install/check/repairleftovers.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "platform/digest.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/jobrunner.h"
#include "platform/log.h"
#include "release/format.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What checkFile() says of one file. mode is given only once size and digest match, so such a file
// needs no download.
enum class State : char { intact, changed, missing, mode };

// Closes the descriptor on each way out of checkFile(). Don't copy one: both copies would close
// the same number.
struct Fd
{
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Size first (from the file's stat data), then the digest over the whole file.
State checkFile(const QString& path, const LKListedFile& listed, std::vector<char>& buffer,
                const std::atomic_bool* cancel, std::atomic<qint64>& done)
{
    struct stat st = {};
    const QByteArray native = QFile::encodeName(path);
    // lstat() does not follow a link, so a link in the file's place counts as changed even when it
    // leads to the right bytes. ENOTDIR means a folder on the path has become something else, so
    // the file itself is missing.
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? State::missing : State::changed;
    // A wrong size settles it without reading. Such a file adds nothing to done, so the last
    // progress may stay below the total.
    if (!S_ISREG(st.st_mode) || st.st_size != listed.size)
        return State::changed;
    const Fd file{::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0)
        return State::changed; // unreadable: a repair writes it again
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    LKSha256 sha;
    qint64 total = 0;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return State::intact; // not reported: the whole check is dropped
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return State::changed;
        if (n == 0)
            break;
        sha.update(buffer.data(), n);
        total += n;
        done.fetch_add(n, std::memory_order_relaxed);
    }
    // The bytes are counted too, as the file may have grown or shrunk since lstat().
    if (total != listed.size || sha.digest() != listed.sha256)
        return State::changed;
    // The right bytes with other permissions: AppRun at 0644 does not start.
    return quint32(st.st_mode & 07777) == listed.mode ? State::intact : State::mode;
}

// Files and anything else but folders and links below the game folder that the list lacks.
QStringList extraFiles(const LKLocation& where, const LKFileList& list)
{
    const QString& gameDir = where.gameDir;
    // The list and the record are not in the list themselves; without these two names they would
    // show up as extra files.
    QSet<QString> listed{lkFileListName, QFileInfo(where.statePath).fileName()};
    for (const LKListedFile& file : list.files)
        listed.insert(file.path);
    QStringList extra;
    // System brings in sockets, pipes and broken links too. Subdirectories alone does not follow
    // links, so the walk stays inside the game folder.
    QDirIterator it(gameDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // For "/g/game" this is 8, which turns "/g/game/bin/a" into "bin/a", the form the list uses.
    // It needs a gameDir without a slash at its end.
    const qsizetype skip = gameDir.size() + 1;
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st = {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISDIR(st.st_mode) ||
            S_ISLNK(st.st_mode))
            continue;
        const QString relative = path.mid(skip);
        // A repair's copy in the making, kept to go on with, and a list's write cut short
        // (gone at the next start) are the launcher's own.
        if (!listed.contains(relative) && !lkIsRepairTemporary(it.fileName()) &&
            !(relative == it.fileName() && lkIsReplacingTemporary(relative, lkFileListName)))
            extra << relative;
    }
    return extra;
}

LKVerifyResult failed(const LKError& error)
{
    // The outcome stays at its default, failed.
    LKVerifyResult result;
    result.error = error;
    return result;
}

} // namespace

LKVerifyResult lkVerifyGame(const LKLocation& where, const std::atomic_bool* cancel,
                            const std::function<void(qint64, qint64)>& progress)
{
    LKVerifyResult result;
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    if (!installed) {
        result.outcome = LKVerifyResult::Outcome::noGame;
        return result;
    }
    LKError error;
    // Not used again, but it has to live to the end of the function: the lock is held through the
    // whole check below.
    const std::unique_ptr<LKFolderLock> lock = LKFolderLock::take(where.launcherDir, &error);
    if (!lock)
        return failed(error);
    // Asked up front, since in a folder that cannot be entered each lstat() would fail and the
    // whole game would be called damaged.
    if (::access(QFile::encodeName(where.gameDir).constData(), R_OK | X_OK) != 0)
        return failed(lkFolderError(errno, where.gameDir));
    // A list of another build than the record names does not describe this game.
    const std::optional<LKFileList> list = lkReadFileList(where.gameDir);
    if (!list || list->uuid != installed->uuid) {
        qCInfo(lkLog) << "No file list for the installed build in" << where.gameDir;
        result.outcome = LKVerifyResult::Outcome::noList;
        return result;
    }

    return lkCheckGameFiles(where, *list, cancel, progress);
}

LKVerifyResult lkCheckGameFiles(const LKLocation& where, const LKFileList& listed,
                                const std::atomic_bool* cancel,
                                const std::function<void(qint64, qint64)>& progress)
{
    LKVerifyResult result;
    const LKFileList* list = &listed;
    const qsizetype count = list->files.size();
    qint64 total = 0;
    for (const LKListedFile& file : list->files)
        total += file.size;
    // The biggest files first, so no thread is left with one big file at the end.
    std::vector<qsizetype> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // Sizes 5, 90 and 30 give the order 1, 2, 0. Only the order of reading changes; states keeps
    // the list's own indexes.
    std::sort(order.begin(), order.end(),
              [&](qsizetype a, qsizetype b) { return list->files[a].size > list->files[b].size; });
    std::vector<State> states(static_cast<size_t>(count), State::intact);
    // fetch_add() gives each position to one thread only, so no two threads write the same element
    // of states and it needs no lock.
    std::atomic<qsizetype> next{0};
    std::atomic<qint64> done{0};
    lkRunOnThreads(count, [&] {
        std::vector<char> buffer(1024 * 1024);
        for (qsizetype i; (i = next.fetch_add(1)) < count;) {
            const LKListedFile& file = list->files[order[size_t(i)]];
            states[size_t(order[size_t(i)])] =
                checkFile(where.gameDir + u'/' + file.path, file, buffer, cancel, done);
            // Called from several threads at once, so a smaller number can arrive after a larger
            // one.
            if (progress)
                progress(done.load(), total);
        }
    });
    // Has to come before the states are read: files cut short by a cancel, or not reached, stand
    // as intact in them.
    if (cancel && cancel->load())
        return failed(lkLauncherError(lkLauncherErrorRefused,
                                      QStringLiteral("Sprawdzanie plików przerwane.")));

    for (qsizetype i = 0; i < count; ++i) {
        const LKListedFile& file = list->files[i];
        if (states[size_t(i)] == State::intact)
            continue;
        (states[size_t(i)] == State::missing ? result.missing : result.changed) << file.path;
        // A file with only a wrong mode is in changed as well, so modeOnly is a part of changed.
        // Its size is left out of repairBytes.
        if (states[size_t(i)] == State::mode)
            result.modeOnly << file.path;
        else
            result.repairBytes += file.size;
    }
    result.extra = extraFiles(where, listed);
    for (QStringList* paths : {&result.changed, &result.missing, &result.extra, &result.modeOnly})
        paths->sort();
    result.checkedFiles = int(count);
    result.checkedBytes = total;
    // Extra files don't count here: a game with all its listed files right is intact whatever else
    // lies in the folder.
    result.outcome = result.changed.isEmpty() && result.missing.isEmpty()
                         ? LKVerifyResult::Outcome::intact
                         : LKVerifyResult::Outcome::damaged;
    qCInfo(lkLog) << "Checked" << count << "files," << total << "bytes:" << result.changed.size()
                  << "changed," << result.missing.size() << "missing," << result.extra.size()
                  << "extra";
    return result;
}

QString lkVerifyTitle(const LKVerifyResult& result)
{
    switch (result.outcome) {
    case LKVerifyResult::Outcome::intact:
        return QStringLiteral("Pliki gry są w porządku.");
    case LKVerifyResult::Outcome::damaged:
        return QStringLiteral("Pliki gry są uszkodzone.");
    case LKVerifyResult::Outcome::noGame:
        return QStringLiteral("Gra nie jest zainstalowana.");
    case LKVerifyResult::Outcome::noList:
    case LKVerifyResult::Outcome::failed:
        break;
    }
    return QStringLiteral("Nie można sprawdzić plików gry.");
}

QString lkVerifyNote(const LKVerifyResult& result)
{
    // Starts with a space because it is put after a full sentence; empty when there is nothing
    // extra.
    const QString extra =
        result.extra.isEmpty()
            ? QString()
            : QStringLiteral(" Dodatkowe pliki (%1) zostają na dysku.").arg(result.extra.size());
    switch (result.outcome) {
    case LKVerifyResult::Outcome::intact:
        return QStringLiteral("Sprawdzono plików: %1 (%2).")
                   .arg(result.checkedFiles)
                   .arg(lkSizeText(result.checkedBytes)) +
               extra;
    case LKVerifyResult::Outcome::damaged:
        return QStringLiteral("Zmienione: %1, brakujące: %2. Do ponownego pobrania: %3.")
                   .arg(result.changed.size())
                   .arg(result.missing.size())
                   .arg(lkSizeText(result.repairBytes)) +
               extra;
    case LKVerifyResult::Outcome::noGame:
        return QStringLiteral("Nie ma czego sprawdzić.");
    case LKVerifyResult::Outcome::noList:
        return QStringLiteral("Ta instalacja nie ma listy plików. Zainstaluj grę ponownie, "
                              "aby można ją było sprawdzić.");
    case LKVerifyResult::Outcome::failed:
        break;
    }
    // Only a failed check gets here, and its error holds the text, also for a cancelled one.
    return result.error.description;
}

LKVerifyJob::LKVerifyJob(const LKLocation& where, QObject* parent) : QObject(parent), m_where(where)
{
    // Lets a queued connection carry the result to another thread.
    qRegisterMetaType<LKVerifyResult>();
}

LKVerifyJob::~LKVerifyJob()
{
    // The flag first, or wait() would last for the whole check. The running check uses m_where and
    // m_cancel, so they must outlive it.
    m_cancel = true;
    m_runner.wait();
}

void LKVerifyJob::cancel()
{
    // Only sets the flag; the readers see it before their next block of at most 1 MiB. It is never
    // cleared, so a cancel() before start() counts too.
    m_cancel = true;
}

bool LKVerifyJob::start()
{
    return m_runner.start([this, report = m_runner.progress([this](qint64 done, qint64 total) {
                              emit progress(done, total);
                          })] { return lkVerifyGame(m_where, &m_cancel, report); },
                          [this](const LKVerifyResult& result) { emit finished(result); });
}
