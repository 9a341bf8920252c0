#include "release/format.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

std::optional<QDateTime> lkParseBuildTime(const QString& text)
{
    // ASCII digits only (\d would take other scripts' digits). A leap second (:60) cannot
    // be held by QTime and counts as unreadable.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})"
                       "(?:Z|([+-])([0-9]{2}):([0-9]{2}))$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    if (match.hasCaptured(7)) {
        const int hours = number(8);
        const int minutes = number(9);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offset = (hours * 60 + minutes) * 60;
        if (match.capturedView(7) == QLatin1Char('-'))
            offset = -offset;
    }
    const QDateTime instant(date, time, Qt::OffsetFromUTC, offset);
    if (!instant.isValid())
        return std::nullopt;
    return instant.toUTC();
}

QString lkPrettyTime(const QString& buildTime)
{
    const auto instant = lkParseBuildTime(buildTime);
    if (!instant)
        return QStringLiteral("—");
    // The pattern is numeric only, so the Gregorian calendar and C locale digits are used
    // on every machine.
    return instant->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString lkFromTime(const QString& buildTime)
{
    if (!lkParseBuildTime(buildTime))
        return QStringLiteral("o nieznanej dacie wydania");
    return QStringLiteral("z ") + lkPrettyTime(buildTime);
}

bool lkIsLowerHex(QStringView text, qsizetype length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

QString lkShortID(const QString& uuid)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, uuid);
    qsizetype end = 0;
    for (int count = 0; count < 8; ++count) {
        end = finder.toNextBoundary();
        if (end < 0)
            return uuid;
    }
    return uuid.left(end);
}

QString lkMegabytes(qint64 bytes)
{
    const double megabytes = double(bytes) * (1.0 / 1048576.0);
    // nearbyint under the default rounding mode sends exact halves to the even neighbour,
    // as printf's %.0f does.
    double rounded = std::nearbyint(megabytes);
    if (rounded == 0.0)
        rounded = 0.0; // no "-0 MB" for small negative counts
    return QString::number(rounded, 'f', 0) + QStringLiteral(" MB");
}

QString lkSizeText(qint64 bytes)
{
    constexpr qint64 gigabyte = qint64(1) << 30;
    constexpr qint64 megabyte = qint64(1) << 20;
    // Small deltas and repairs are common (one changed file): whole megabytes would say "0 MB".
    if (bytes >= 0 && bytes < megabyte)
        return QStringLiteral("%1 kB").arg((bytes + 1023) / 1024);
    // What rounds to 1,024 MB reads as a gigabyte already.
    if (bytes < gigabyte - 512 * 1024)
        return lkMegabytes(bytes);
    const double tenths = std::nearbyint(double(bytes) * 10.0 / double(gigabyte));
    return QString::number(tenths / 10.0, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')) +
           QStringLiteral(" GB");
}

QString lkPausedText(qint64 done, qint64 total)
{
    return QStringLiteral("Wstrzymano — %1 z %2").arg(lkSizeText(done), lkSizeText(total));
}

QString lkToDownloadNote(qint64 bytes, qint64 archiveBytes)
{
    return QStringLiteral("Do pobrania: %1 z %2.").arg(lkSizeText(bytes), lkSizeText(archiveBytes));
}

QString lkKeptDownloadNote(qint64 bytes, qint64 archiveBytes)
{
    return QStringLiteral("Pobrano już %1 z %2.").arg(lkSizeText(bytes), lkSizeText(archiveBytes));
}

std::optional<LKChangelogEntry> lkChangelogEntry(const std::optional<QList<LKChangelogDay>>& days)
{
    if (!days || days->isEmpty())
        return std::nullopt;
    const LKChangelogDay& first = days->first();
    return LKChangelogEntry{first.date, first.title, first.items.value_or(QStringList()),
                            first.fixes.value_or(QStringList())};
}
