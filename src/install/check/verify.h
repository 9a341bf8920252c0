#pragma once

#include "install/place/location.h"
#include "platform/error.h"
#include "platform/jobrunner.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <atomic>
#include <functional>

// What a check of the installed game's files found. Paths are relative to the game folder,
// '/'-separated and sorted.
struct LKVerifyResult
{
    enum class Outcome {
        intact,  // every listed file is as written (extra files may be there)
        damaged, // a listed file is changed or missing
        noGame,  // nothing installed at the location
        noList,  // the installation has no usable list of its files
        failed,  // the folder could not be read, another installation runs, or cancelled
    };
    Outcome outcome = Outcome::failed;
    QStringList changed;
    QStringList missing;
    // The changed files whose bytes are the listed ones and only the mode differs: a repair
    // sets it again without fetching anything.
    QStringList modeOnly;
    // Present but not listed (the list and the record apart); never deleted: they may be
    // the player's.
    QStringList extra;
    // What a repair would fetch: the listed sizes of the changed (but not modeOnly) and missing
    // files.
    qint64 repairBytes = 0;
    int checkedFiles = 0;
    qint64 checkedBytes = 0;
    LKError error; // when failed

    bool checked() const { return outcome == Outcome::intact || outcome == Outcome::damaged; }
};
Q_DECLARE_METATYPE(LKVerifyResult)

// Checks every listed file of the game at the location against its list: the type and size
// first, then the SHA-256 and the mode, files read in parallel on the available cores. Holds the
// base folder's lock meanwhile, so no installation swaps the folder away. Blocks; progress (bytes
// read of the listed total) is called from the reading threads.
LKVerifyResult lkVerifyGame(const LKLocation& where, const std::atomic_bool* cancel = nullptr,
                            const std::function<void(qint64 done, qint64 total)>& progress = {});

struct LKFileList;

// The check above for a caller holding the lock, of the files of a list it has read.
LKVerifyResult
lkCheckGameFiles(const LKLocation& where, const LKFileList& list,
                 const std::atomic_bool* cancel = nullptr,
                 const std::function<void(qint64 done, qint64 total)>& progress = {});

// The outcome for the status line, in Polish.
QString lkVerifyTitle(const LKVerifyResult& result);
QString lkVerifyNote(const LKVerifyResult& result);

// One check of the game's files on a thread of its own; finished follows once, on the thread
// the job lives on. Deleting the job stops a running check and waits for it. Only the first
// start() runs a check; it returns false for any other.
class LKVerifyJob : public QObject
{
    Q_OBJECT
public:
    explicit LKVerifyJob(const LKLocation& where, QObject* parent = nullptr);
    ~LKVerifyJob() override;

    bool start();
    void cancel();

signals:
    void progress(qint64 done, qint64 total);
    void finished(const LKVerifyResult& result);

private:
    LKLocation m_where;
    std::atomic_bool m_cancel{false};
    LKJobRunner m_runner{this, "verify"};
};
