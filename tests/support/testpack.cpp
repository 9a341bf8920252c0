/*
 * Makes the noise packs, wraps one into the game's archive and has the manifest made from a
 * temporary copy of that archive. Fixed seeds give the same bytes on every call.
 */
#include "testpack.h"

#include "release/manifest.h"
#include "testzip.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtDebug>

QByteArray lkTestPack()
{
    return lkNoise(lkTestPackSize, 7);
}

QByteArray lkChangedTestPack()
{
    constexpr qint64 mib = 1024 * 1024;
    QByteArray pack = lkTestPack();
    // Each region's seed is its offset in MiB (2, 9, 17), none of them the base pack's 7.
    for (const qint64 at : {2 * mib, 9 * mib, 17 * mib})
        pack.replace(at, mib, lkNoise(mib, quint32(at / mib)));
    // Comes after the overwrites, whose offsets count in the unshifted pack: the region at 17 MiB
    // ends up at 17.5 MiB.
    pack.insert(12 * mib, lkNoise(mib / 2, 14));
    return pack;
}

QByteArray lkTestPackZip(const QByteArray& pack, quint32 smallSeed)
{
    LKTestGame game;
    game.files << LKRawZipEntry{.path = "dane/pack.dat", .content = pack};
    for (int i = 0; i < 4; ++i)
        game.files << LKRawZipEntry{.path = QStringLiteral("dane/maly%1.bin").arg(i),
                                    .content = lkNoise(3000, i == 2 ? smallSeed : quint32(50 + i)),
                                    .deflate = true};
    return game.zip();
}

QByteArray lkTestManifest(const QByteArray& zip, const QString& uuid)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("game.zip"));
    if (!file.open(QIODevice::WriteOnly) || file.write(zip) != zip.size())
        return {};
    // Closing flushes the bytes, since the manifest is made by file name.
    file.close();
    LKError error;
    const std::optional<LKManifest> manifest = lkManifestOfZip(file.fileName(), uuid, &error);
    if (!manifest)
        qWarning() << error.description;
    return manifest ? lkEncodeManifest(*manifest) : QByteArray();
}
