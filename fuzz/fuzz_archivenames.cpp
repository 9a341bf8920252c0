#include "platform/archive.h"

#include <QDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Input: an entry name, optionally followed by a newline and a symbolic link target. The
// checks work on names alone; QDir::cleanPath, resolving the same names lexically below a
// staging folder, is the reference they must never be more generous than.
namespace {

const QString stage = QStringLiteral("/stage");

bool below(const QString& path)
{
    return path == stage || path.startsWith(stage + u'/');
}

[[noreturn]] void fail(const char* what, const QString& name, const QString& target = {})
{
    std::fprintf(stderr, "%s\n  name: %s\n  target: %s\n", what, qUtf8Printable(name),
                 qUtf8Printable(target));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype newline = input.indexOf('\n');
    const QString name = QString::fromUtf8(newline < 0 ? input : input.left(newline));

    const std::optional<QStringList> parts = lkEntryComponents(name);
    if (!parts)
        return 0;
    for (const QString& part : *parts) {
        if (part.isEmpty() || part == u"." || part == u".." || part.contains(u'/'))
            fail("an accepted name has a component that is not a plain name", name);
    }
    const QString placed = parts->isEmpty() ? stage : stage + u'/' + parts->join(u'/');
    if (QDir::cleanPath(stage + u'/' + name) != placed)
        fail("an accepted name lands elsewhere than the path resolves to", name);

    if (newline < 0 || parts->isEmpty())
        return 0;
    const QString target = QString::fromUtf8(input.mid(newline + 1));
    if (!lkLinkStaysInside(*parts, target))
        return 0;
    if (target.startsWith(u'/'))
        fail("an absolute link target is accepted", name, target);
    const QString folder = placed.left(placed.lastIndexOf(u'/'));
    if (!below(QDir::cleanPath(folder + u'/' + target)))
        fail("an accepted link target leads out of the staging folder", name, target);
    return 0;
}
