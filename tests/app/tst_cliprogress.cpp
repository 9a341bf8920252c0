/*
 * Checks the progress text of the command line in two layers: lkProgressLine turns byte counts and
 * a rate into words, and LKCliProgress decides when and how such a line reaches the output. The
 * drawing tests write into a QBuffer and compare the exact bytes, control sequences included. In
 * terminal style a line stays open and is redrawn, so something has to end it before other text
 * follows; in lines style each one already carries its newline.
 */
#include "app/cli/progress.h"

#include <QBuffer>
#include <QTest>

namespace {

// The MB in the texts are units of 1048576 bytes.
constexpr qint64 mebibyte = 1048576;

} // namespace

// The progress of a windowless command on stderr: its words, and how it is drawn into a
// terminal and into a file or a pipe.
class TestCliProgress : public QObject
{
    Q_OBJECT
private slots:
    void progressLine_data();
    void progressLine();
    void draws_data();
    void draws();
    void textAfterProgress_data();
    void textAfterProgress();
};

void TestCliProgress::progressLine_data()
{
    QTest::addColumn<qint64>("written");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<QString>("line");
    // 12 of 256 is 4.69%, and the percentage is cut to 4, not rounded. A rate of zero drops both
    // the speed and the time left.
    QTest::newRow("no rate yet") << 12 * mebibyte << 256 * mebibyte << 0.0
                                 << "Pobieranie plików gry… 12 MB z 256 MB (4%)";
    // The remaining 240 MB at 2 MB/s take 120 seconds, shown as 2:00.
    QTest::newRow("rate and minutes left")
        << 16 * mebibyte << 256 * mebibyte << 2.0 * mebibyte
        << "Pobieranie plików gry… 16 MB z 256 MB (6%) · 2,0 MB/s · zostało 2:00";
    // 65536 B/s is 0.0625 MB/s, rounded up to 0,1. The time uses the exact rate: 268435456 / 65536
    // = 4096 seconds, which is 1:08:16.
    QTest::newRow("hours left") << 0LL << 256 * mebibyte << 65536.0
                                << "Pobieranie plików gry… 0 MB z 256 MB (0%) · 0,1 MB/s · "
                                   "zostało 1:08:16";
    // 1 MB at 4 MB/s takes a quarter of a second. Rounding down would show 0:00 before the end,
    // while 99.6% still shows as 99%.
    QTest::newRow("a part of a second rounds up")
        << 255 * mebibyte << 256 * mebibyte << 4.0 * mebibyte
        << "Pobieranie plików gry… 255 MB z 256 MB (99%) · 4,0 MB/s · zostało 0:01";
    QTest::newRow("done: no time left") << 256 * mebibyte << 256 * mebibyte << 2.0 * mebibyte
                                        << "Pobieranie plików gry… 256 MB z 256 MB (100%) · "
                                           "2,0 MB/s";
    // 300 of 256 would be 117%; the percentage is capped but the megabytes are not.
    QTest::newRow("more than expected stays at 100%")
        << 300 * mebibyte << 256 * mebibyte << 0.0
        << "Pobieranie plików gry… 300 MB z 256 MB (100%)";
    // An infinite rate is treated like none: neither a speed nor a time is shown.
    QTest::newRow("an endless rate is left out")
        << 1 * mebibyte << 2 * mebibyte << std::numeric_limits<double>::infinity()
        << "Pobieranie plików gry… 1 MB z 2 MB (50%)";
}

void TestCliProgress::progressLine()
{
    QFETCH(qint64, written);
    QFETCH(qint64, expected);
    QFETCH(double, bytesPerSecond);
    QFETCH(QString, line);
    QCOMPARE(lkProgressLine(written, expected, bytesPerSecond), line);
}

void TestCliProgress::draws_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QList<qint64>>("ticks"); // MiB checked of 100
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("drawn");

    // With a total of 100 MB the megabytes equal the percentage, so one argument fills both
    // places.
    const auto line = [](int mib) {
        return QStringLiteral("Sprawdzanie plików gry… %1 MB z 100 MB (%1%)").arg(mib);
    };
    QList<qint64> everyMebibyte;
    QString everyTenth;
    for (int mib = 0; mib <= 100; ++mib) {
        everyMebibyte.append(mib);
        if (mib % 10 == 0)
            everyTenth += line(mib) + QLatin1Char('\n');
    }
    // The 101 ticks from 0 to 100 give 11 lines.
    QTest::newRow("a pipe gets one line per tenth")
        << false << everyMebibyte << 100 * mebibyte << everyTenth;
    // A jump from 0 to 35 writes one line with the real figure 35, and nothing for 10, 20 or 30.
    QTest::newRow("a pipe skips tenths no tick reached")
        << false << QList<qint64>{0, 35, 100} << 100 * mebibyte
        << line(0) + "\n" + line(35) + "\n" + line(100) + "\n";
    // \r goes back to the start of the line and \x1b[K clears what a longer earlier text left
    // behind. No newline is written while progress runs.
    QTest::newRow("a terminal redraws in place and always shows the end")
        << true << QList<qint64>{10, 100} << 100 * mebibyte
        << "\r" + line(10) + "\x1b[K\r" + line(100) + "\x1b[K";
    // With a total of zero there is no percentage to work out, so nothing is drawn.
    QTest::newRow("nothing without a total") << false << QList<qint64>{0, 50} << 0LL << "";
}

void TestCliProgress::draws()
{
    QFETCH(bool, terminal);
    QFETCH(QList<qint64>, ticks);
    QFETCH(qint64, total);
    QFETCH(QString, drawn);
    QBuffer err;
    QVERIFY(err.open(QIODevice::WriteOnly));
    LKCliProgress progress(err,
                           terminal ? LKCliProgress::Style::terminal : LKCliProgress::Style::lines);
    // The ticks are in MiB while verify() takes bytes; total is in bytes already.
    for (const qint64 mib : ticks)
        progress.verify(mib * mebibyte, total);
    QCOMPARE(QString::fromUtf8(err.data()), drawn);
}

void TestCliProgress::textAfterProgress_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("print");
    QTest::addColumn<QString>("written");
    const QString line = QStringLiteral("Pobieranie plików gry… 0 MB z 100 MB (0%)");
    // The newline before the status comes from print(), which first ends the open line.
    QTest::newRow("a terminal's line ends before a status")
        << true << true << "\r" + line + "\x1b[K\nInstalowanie…\n";
    QTest::newRow("a terminal's line ends before the result")
        << true << false << "\r" + line + "\x1b[K\n";
    QTest::newRow("a pipe's lines are ended already")
        << false << true << line + "\nInstalowanie…\n";
    QTest::newRow("a pipe gets nothing more before the result") << false << false << line + "\n";
}

// A status or the result never runs on from a line redrawn in place, and never gets a
// blank line in front of it.
void TestCliProgress::textAfterProgress()
{
    QFETCH(bool, terminal);
    QFETCH(bool, print);
    QFETCH(QString, written);
    QBuffer err;
    QVERIFY(err.open(QIODevice::WriteOnly));
    LKCliProgress progress(err,
                           terminal ? LKCliProgress::Style::terminal : LKCliProgress::Style::lines);
    progress.download(0, 100 * mebibyte); // the first tick has no rate yet
    if (print)
        progress.print(QStringLiteral("Instalowanie…\n"));
    // After print() this adds nothing, since the line has ended. Without it, this call writes the
    // terminal's newline.
    progress.closeLine();
    progress.closeLine(); // once ended, the line stays ended
    QCOMPARE(QString::fromUtf8(err.data()), written);
}

// No window is involved, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestCliProgress)
#include "tst_cliprogress.moc"
