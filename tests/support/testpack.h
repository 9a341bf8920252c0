#pragma once

#include <QByteArray>
#include <QString>

// A game whose bytes are mostly one big stored pack, and the next build's pack changed in
// places, for the updates that fetch only a pack's changed chunks.
inline constexpr qint64 lkTestPackSize = 24 * 1024 * 1024;
// Three 1 MiB regions overwritten and 512 KiB inserted at 12 MiB (all after it shifted).
inline constexpr qint64 lkTestPackChange = 3 * 1024 * 1024 + 512 * 1024;

QByteArray lkTestPack();
QByteArray lkChangedTestPack();

// The archive: Boiskor/ with its AppRun, the pack stored at dane/pack.dat and four small
// deflated files, the third of them made from smallSeed.
QByteArray lkTestPackZip(const QByteArray& pack, quint32 smallSeed = 1);

// The publisher's manifest of the archive, as the release tool states it (empty when it
// cannot be made).
QByteArray lkTestManifest(const QByteArray& zip, const QString& uuid);
