#pragma once

#include <QElapsedTimer>
#include <QString>

class QIODevice;

// What a windowless command writes to stderr: the progress and every other line, so a line
// redrawn in place is ended before other text follows it.
class LKCliProgress
{
public:
    // Redrawn in place on a terminal, one line per tenth into a file or a pipe.
    enum class Style { terminal, lines };

    LKCliProgress(QIODevice& err, Style style);

    void download(qint64 written, qint64 expected);
    void verify(qint64 done, qint64 total);
    // Ends an open progress line first, unless the text redraws it.
    void print(const QString& text);
    // Before the result: the progress line ends where it stands.
    void closeLine();

private:
    void draw(const QString& line, qint64 done, qint64 total);

    QIODevice& m_err;
    Style m_style;
    // The download's rate: bytes and time since its first tick.
    QElapsedTimer m_clock;
    qint64 m_firstWritten = -1;
    qint64 m_lastDrawMs = -1;
    int m_lastTenth = -1;
    bool m_lineOpen = false;
};

// "12 MB z 256 MB (4%)", with the rate and the time left when known: "· 3,2 MB/s · zostało
// 1:15".
QString lkProgressLine(qint64 written, qint64 expected, double bytesPerSecond);
