#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

inline const QString lkManifestFormat = QStringLiteral("boiskor-manifest/1");

// One regular file of a build's archive, by its entry name ('/'-separated, "./" dropped).
struct LKManifestFile
{
    QString path;
    qint64 size = 0;
    quint32 crc32 = 0;
    QString sha256;   // 64 lower-case hex digits
    quint32 mode = 0; // permission bits as the archive gives them

    friend bool operator==(const LKManifestFile&, const LKManifestFile&) = default;
};

// What the publisher states of a build's archive and each of its files, so that files
// fetched one by one can be checked without the whole archive.
struct LKManifest
{
    QString build; // the build's uuid
    QString zipSha256;
    qint64 zipSize = 0;
    QList<LKManifestFile> files;

    friend bool operator==(const LKManifest&, const LKManifest&) = default;
};

// One compact JSON object: "format", "build", "zipSha256", "zipSize", "files" (each with
// "path", "size", "crc32", "sha256", "mode").
QByteArray lkEncodeManifest(const LKManifest& manifest);

// Strict: our format tag, a build, digests of exactly 8 and 64 lower-case hex digits, whole
// numbers in range, paths that stay inside the game folder, no path twice. Unknown keys are
// ignored. Nothing on any fault.
std::optional<LKManifest> lkReadManifest(const QByteArray& text);
