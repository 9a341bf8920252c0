#pragma once

#include "install/net/downloadtimings.h"
#include "install/place/location.h"
#include "install/place/teststop.h"
#include "platform/error.h"
#include "platform/jobrunner.h"
#include "release/records.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <functional>

// What a repair of the installed game's files came to.
struct LKRepairResult
{
    enum class Outcome {
        intact,       // nothing listed was changed or missing
        repaired,     // every broken file was written again and checked
        needsInstall, // the repair cannot help; the whole build has to be installed
        failed,       // the disk, the network, another installation, or a cancel
    };
    Outcome outcome = Outcome::failed;
    QStringList repaired; // listed paths written again, sorted
    int broken = 0;       // changed and missing files found
    // Body bytes of every request, the directory's included.
    qint64 bytesFetched = 0;
    QString why;   // needsInstall: for the log
    LKError error; // failed
};
Q_DECLARE_METATYPE(LKRepairResult)

struct LKRepairOptions
{
    LKDownloadTimings timings;
    // Called at named moments, for tests: "file-written" (a temporary file is complete,
    // checked and synced) and "file-placed" (renamed over its target).
    LKTestStop testStop;
};

// Repairs the game at the location from the published build's archive at archiveUrl,
// holding the base folder's lock: checks the listed files, and when the installed build is
// the published one (same uuid), fetches only the broken files' entries by ranges
// (If-Range, 206 with exactly the range asked for), writes each into a temporary file beside
// its target (a file whose bytes are intact and whose mode is not only gets its mode back), checks
// its size, CRC-32 and the list's SHA-256, syncs it and renames it into place, then writes the list
// again with the new stat data. needsInstall when the build is gone, the server does not answer
// ranges, more than half of the listed bytes are broken, or the archive does not hold the listed
// bytes. Blocks; progress is the check's, then the download's.
LKRepairResult lkRepairGame(const LKLocation& where, const LKBuild& published,
                            const QUrl& archiveUrl, const LKRepairOptions& options = {},
                            const std::atomic_bool* cancel = nullptr,
                            const std::function<void(qint64 done, qint64 total)>& progress = {},
                            const std::atomic_bool* quitting = nullptr);

// The outcome for the status line, in Polish.
QString lkRepairTitle(const LKRepairResult& result);
QString lkRepairNote(const LKRepairResult& result);

// One repair on a thread of its own; finished follows once, on the thread the job lives on.
// Deleting the job stops a running repair and waits for it (no file is left half-written).
// Only the first start() runs a repair; it returns false for any other.
class LKRepairJob : public QObject
{
    Q_OBJECT
public:
    LKRepairJob(const LKLocation& where, const LKBuild& published, const QUrl& archiveUrl,
                const LKRepairOptions& options = {}, QObject* parent = nullptr);
    ~LKRepairJob() override;

    bool start();
    void cancel();
    // Stops like cancel, keeping what is written of a large file for the next repair: the
    // launcher is closing. Deleting a running job stops it so.
    void stop();

signals:
    void progress(qint64 done, qint64 total);
    void finished(const LKRepairResult& result);

private:
    LKLocation m_where;
    LKBuild m_published;
    QUrl m_url;
    LKRepairOptions m_options;
    std::atomic_bool m_cancel{false};
    std::atomic_bool m_quitting{false};
    LKJobRunner m_runner{this, "repair"};
};
