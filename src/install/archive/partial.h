#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>

// The files a download keeps in the launcher's folder, named after the build's uuid:
// "<uuid>.zip.part" while bytes arrive, "<uuid>.zip.part.json" with what resuming it needs,
// and "<uuid>.zip" once the archive is whole. A uuid that is not a plain name is replaced by
// its SHA-256, so no name can leave the folder.
QString lkDownloadName(const QString& uuid);
QString lkArchivePath(const QString& folder, const QString& uuid);
QString lkPartialPath(const QString& folder, const QString& uuid);
QString lkResumeRecordPath(const QString& partial);

// What resuming a partial needs: which build it belongs to and the validators for If-Range.
struct LKResumeRecord
{
    QString uuid;
    qint64 sizeBytes = -1;
    QByteArray etag;
    QByteArray lastModified;

    friend bool operator==(const LKResumeRecord&, const LKResumeRecord&) = default;
};

// Nothing when the record is missing, unreadable, not a regular file or not a record.
std::optional<LKResumeRecord> lkReadResumeRecord(const QString& partial);
// Replaces the record in one step; false (and a line in the log) when it cannot.
bool lkWriteResumeRecord(const QString& partial, const LKResumeRecord& record);

// The length of a partial of this build (uuid and size) that can be resumed, with its record:
// a regular file no longer than the build, recorded with at least one validator.
std::optional<std::pair<qint64, LKResumeRecord>>
lkResumablePartial(const QString& partial, const QString& uuid, qint64 sizeBytes);

// The clean-up below deletes only regular files named as the launcher names its downloads,
// through the folder opened without following a link; a link at any name stays untouched.
// Deletes the partial and its record (a record that is a folder or other odd entry too).
void lkRemovePartial(const QString& partial);
// Deletes the partial's record only.
void lkRemovePartialRecord(const QString& partial);
// Deletes the partials and records of every build but this one.
void lkRemoveOtherPartials(const QString& folder, const QString& uuid);
// Deletes the complete archives in the folder whose names start with prefix; partials stay.
void lkRemoveArchives(const QString& folder, const QString& prefix = {});

// The refusal of a symbolic link at the folder or at the names of this build's download.
std::optional<LKError> lkCheckDownloadNames(const QString& folder, const QString& uuid);
