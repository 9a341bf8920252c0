#pragma once

#include "install/filelist.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// SHA-256 whose running state can be saved and taken up again, so a resumed stream goes on
// hashing where it stopped. One thread at a time.
class LKResumableSha256
{
public:
    LKResumableSha256();
    void update(const char* data, size_t size);
    // The running state as opaque bytes, and back; restore() refuses bytes no state has.
    QByteArray state() const;
    bool restore(const QByteArray& state);
    // 64 lower-case hexadecimal digits of what was fed; the hash can go on being fed.
    QString hex() const;

private:
    alignas(8) unsigned char m_context[112];
};

// Where a stream stands, as its journal keeps it.
struct LKJournalState
{
    int done = 0;         // entries in offset order written and checked
    QByteArray hashState; // the archive's SHA-256 up to the first entry not done
    QList<LKListedFile> files;
};

// The journal beside a staging folder: a first record naming the archive, then one record per
// step forward, each with its own checksum, appended and flushed to the disk (a record is
// never changed, so a crash can only leave a torn last record, which reads as damage).
class LKStreamJournal
{
public:
    LKStreamJournal() = default;
    ~LKStreamJournal();
    LKStreamJournal(const LKStreamJournal&) = delete;
    LKStreamJournal& operator=(const LKStreamJournal&) = delete;

    // What the journal at path says of the archive `identity`; nothing when it is missing,
    // damaged, a link, or kept for another archive.
    static std::optional<LKJournalState> read(const QString& path, const QByteArray& identity);

    // Starts a new journal for the archive, replacing whatever is at path. 0 or the errno.
    int create(const QString& path, const QByteArray& identity);
    // Goes on appending to a journal read() accepted. 0 or the errno.
    int reopen(const QString& path);
    // Records `done` entries with the hash state at the next one and the files among them
    // not recorded yet. 0 or the errno.
    int append(int done, const QByteArray& hashState, const QList<LKListedFile>& newFiles);

private:
    int appendRecord(char type, const QByteArray& payload);

    int m_fd = -1;
};
