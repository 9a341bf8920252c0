/*
 * Formats and writes the progress of a download or a check of files. Each tick passes through
 * draw, which decides by style whether it is shown, and print, which keeps other text off a line
 * still being redrawn. One clock serves both the rate and the pause between redraws.
 */
#include "progress.h"

#include "release/format.h"

#include <QIODevice>
#include <QLocale>
#include <cmath>

namespace {

QString duration(qint64 seconds)
{
    // 3725 seconds reads 1:02:05; under an hour the hours are left out, so 75 reads 1:15.
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

int percentOf(qint64 done, qint64 total)
{
    // Rounds down, so 255 of 256 is 99 and 100 shows only at the end. The total must not be zero;
    // download and verify turn that away.
    return int(std::min<qint64>(100, done * 100 / total));
}

} // namespace

QString lkProgressLine(qint64 written, qint64 expected, double bytesPerSecond)
{
    QString line = QStringLiteral("Pobieranie plików gry… %1 z %2 (%3%)")
                       .arg(lkMegabytes(written), lkMegabytes(expected))
                       .arg(percentOf(written, expected));
    if (bytesPerSecond > 0 && std::isfinite(bytesPerSecond)) {
        const QLocale polish(QLocale::Polish, QLocale::Poland);
        line +=
            QStringLiteral(" · %1 MB/s").arg(polish.toString(bytesPerSecond / 1048576.0, 'f', 1));
        // Rounded up, so half a second left reads 0:01 and not 0:00 while bytes are still missing.
        if (written < expected)
            line += QStringLiteral(" · zostało ") +
                    duration(qint64(std::ceil(double(expected - written) / bytesPerSecond)));
    }
    return line;
}

LKCliProgress::LKCliProgress(QIODevice& err, Style style) : m_err(err), m_style(style) {}

void LKCliProgress::download(qint64 written, qint64 expected)
{
    if (expected <= 0)
        return;
    if (m_firstWritten < 0) {
        m_firstWritten = written; // a resumed part came without waiting
        m_clock.start();
    }
    const qint64 ms = m_clock.elapsed();
    // Over the first half second the rate is 0, which leaves it out of the line. After that only
    // bytes since the first tick count: 3 MiB in 1500 ms is 2 MiB a second.
    const double rate = ms >= 500 ? double(written - m_firstWritten) * 1000.0 / double(ms) : 0;
    draw(lkProgressLine(written, expected, rate), written, expected);
}

void LKCliProgress::verify(qint64 done, qint64 total)
{
    if (total <= 0)
        return;
    // draw reads the clock, so it has to run by now; one started by a download goes on.
    if (!m_clock.isValid())
        m_clock.start();
    draw(QStringLiteral("Sprawdzanie plików gry… %1 z %2 (%3%)")
             .arg(lkMegabytes(done), lkMegabytes(total))
             .arg(percentOf(done, total)),
         done, total);
}

void LKCliProgress::draw(const QString& line, qint64 done, qint64 total)
{
    const qint64 ms = m_clock.elapsed();
    const int percent = percentOf(done, total);
    if (m_style == Style::terminal) {
        // A few redraws a second are enough to read; the last one always shows.
        if (done < total && m_lastDrawMs >= 0 && ms - m_lastDrawMs < 200)
            return;
        m_lastDrawMs = ms;
        // The carriage return goes back to the line's start and the escape sequence clears what a
        // longer line left behind.
        print(QStringLiteral("\r") + line + QStringLiteral("\x1b[K"));
        m_lineOpen = true;
    } else if (percent / 10 != m_lastTenth) {
        // Into a file or a pipe: one line per tenth, not one per packet.
        m_lastTenth = percent / 10;
        print(line + QLatin1Char('\n'));
    }
}

void LKCliProgress::print(const QString& text)
{
    if (m_lineOpen && !text.startsWith(QLatin1Char('\r')))
        closeLine();
    m_err.write(text.toUtf8());
}

void LKCliProgress::closeLine()
{
    if (!m_lineOpen)
        return;
    m_err.write("\n");
    m_lineOpen = false;
}
