#pragma once

#include "install/place/filelist.h"
#include "install/remotezip/remotedirectory.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>

class LKEntryStreamWorker;

// Writes the entries of an archive into a staging folder while its bytes arrive in order,
// each inflated on threads of its own and checked (local header against the directory,
// size, CRC-32) before the next one counts. A journal beside the staging folder lists the
// entries written and checked, with what resuming needs, so a later stream of the same
// archive starts at the first entry not done, or inside a large one at its last checkpoint
// (every 16 MiB of its compressed bytes). Also computes the SHA-256 of the whole archive.
class LKEntryStream
{
public:
    LKEntryStream(const LKStreamArchive& archive, const QString& stagingDir,
                  const QString& journalPath, const std::atomic_bool* cancel = nullptr);
    ~LKEntryStream();
    LKEntryStream(const LKEntryStream&) = delete;
    LKEntryStream& operator=(const LKEntryStream&) = delete;

    // Creates the staging folder or takes up what the journal says of it; a journal that does
    // not fit this archive (or is damaged) starts over with an empty staging folder.
    bool open(LKError* error);
    // Where the next bytes fed must start in the archive: 0, an entry's local header, or a
    // point inside an entry's data.
    quint64 resumeOffset() const;

    // The archive's next bytes, in order from resumeOffset(); blocks while the writing is
    // behind, so memory stays bounded. False once the stream has failed: error() says why.
    bool feed(const char* data, size_t size);
    // Passes over archive bytes up to offset that no entry of the stream holds (an update
    // streams only some entries of the archive): they are neither hashed nor written. False
    // once the stream has failed, or when an entry's bytes would be passed over.
    bool skipTo(quint64 offset);
    // After the bytes up to directoryOffset: waits for every entry to be on disk and checked;
    // the archive's SHA-256 (hex), nothing on failure.
    std::optional<QString> finish();

    // A stop that keeps what came: the bytes fed so far are written, and an entry stopped
    // inside goes on to a point it can be continued from (a stored file's next byte, a
    // deflated file's next block, taken as the next bytes are fed; for at most 1 MiB more or
    // 2 s), kept in the journal. Feed on until stopped(), or feed() refuses.
    void stop();
    bool stopped() const;

    LKError error() const;
    // The failure is the archive's (headers, sizes, CRC-32, data), not the disk's or a cancel.
    bool badArchive() const;
    // The files written, with the data the file list keeps (after finish()).
    QList<LKListedFile> files() const;

private:
    std::unique_ptr<LKEntryStreamWorker> m_worker;
};
