#pragma once

#include "release/records.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// Reads an internet date-time such as 2026-10-18T08:24:00Z or 2026-10-12T14:32:00+02:00.
// Anything else (fractional seconds, no zone, date alone, impossible dates) gives nothing.
std::optional<QDateTime> lkParseBuildTime(const QString& text);

// "yyyy-MM-dd HH:mm" in the machine's time zone; "—" when the time cannot be read.
QString lkPrettyTime(const QString& buildTime);

// The build's time as a sentence takes it: "z yyyy-MM-dd HH:mm", or "o nieznanej dacie
// wydania" when it cannot be read (a published time far out of range among them), so no
// note ever reads "z —".
QString lkFromTime(const QString& buildTime);

// Whether text is exactly `length` lower-case hexadecimal digits, as digests are published.
bool lkIsLowerHex(QStringView text, qsizetype length);

// The first 8 user-perceived characters.
QString lkShortID(const QString& uuid);

// Whole megabytes of 1,048,576 bytes, exact halves to the even neighbour ("256 MB").
QString lkMegabytes(qint64 bytes);

// A size for the player: kilobytes (of 1,024 bytes, rounded up) below a megabyte ("300 kB"),
// whole megabytes below a gigabyte, else gigabytes (of 1,024 MB) to one decimal with a
// Polish comma ("1,2 GB").
QString lkSizeText(qint64 bytes);
// "Wstrzymano — 12 MB z 256 MB": a paused download's progress text.
QString lkPausedText(qint64 done, qint64 total);

// How much an update will download, beside the build's whole size: "Do pobrania: 12 MB z
// 1,2 GB."
QString lkToDownloadNote(qint64 bytes, qint64 archiveBytes);
// What a download kept from an earlier run already holds: "Pobrano już 120 MB z 256 MB."
QString lkKeptDownloadNote(qint64 bytes, qint64 archiveBytes);

// The changelog block the window shows; the lists are never absent.
struct LKChangelogEntry
{
    QString date;
    QString title;
    QStringList items;
    QStringList fixes;

    friend bool operator==(const LKChangelogEntry&, const LKChangelogEntry&) = default;
};

// The first day in the server's order; nothing when the list is absent or empty.
std::optional<LKChangelogEntry> lkChangelogEntry(const std::optional<QList<LKChangelogDay>>& days);
