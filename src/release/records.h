#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One published build of the game, as the release index lists it.
struct LKBuild
{
    QString platform;
    QString uuid;
    // Kept as the server's text; read only when compared or shown.
    QString buildTime;
    QString filename;
    qint64 sizeBytes = 0;
    // The archive's SHA-256 as the publisher states it (64 lower-case hexadecimal digits);
    // when present the downloaded archive must match it.
    std::optional<QString> sha256 = std::nullopt;
    // The publisher's list of the archive's files, a file name beside the archive, and its
    // SHA-256: an update that fetches only part of the archive is checked against it. Both
    // or neither.
    std::optional<QString> manifest = std::nullopt;
    std::optional<QString> manifestSha256 = std::nullopt;

    friend bool operator==(const LKBuild&, const LKBuild&) = default;
};

// One dated block of the changelog. Absent lists stay absent until they are prepared for
// display; an empty list is a different thing.
struct LKChangelogDay
{
    QString date;
    QString title;
    std::optional<QStringList> items;
    std::optional<QStringList> fixes;

    friend bool operator==(const LKChangelogDay&, const LKChangelogDay&) = default;
};

// The whole release index.
struct LKIndex
{
    QList<LKBuild> builds;
    std::optional<QList<LKChangelogDay>> changelog;
    std::optional<QList<LKChangelogDay>> vitaChangelog;

    friend bool operator==(const LKIndex&, const LKIndex&) = default;
};

// What the launcher remembers about the build installed in the game folder. Empty uuid
// and buildTime mark a game whose record could not be read.
struct LKInstalled
{
    QString uuid;
    QString buildTime;
    std::optional<QString> sha256;

    bool isPlaceholder() const { return uuid.isEmpty() && buildTime.isEmpty(); }

    friend bool operator==(const LKInstalled&, const LKInstalled&) = default;
};
