/*
 * Checks how a word-wrapped label keeps to its line limit, first in the text it reports and then
 * in the pixels it draws. The first test splits shownText() at its line breaks and measures each
 * line; the second renders the label and looks for ink below the second line.
 */
#include "ui/label.h"
#include "ui/theme.h"

#include <QImage>
#include <QRegularExpression>
#include <QTest>

class TestLabel : public QObject
{
    Q_OBJECT
private slots:
    void lineLimit_data();
    void lineLimit();
    void nothingDrawnBelowTheLastLine();
};

void TestLabel::lineLimit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("cut");
    QTest::newRow("one short line") << "Nie zamykaj launchera." << 1 << false;
    QTest::newRow("two lines fit") << "Wersja z 2026-10-18 08:24 czeka na pobranie." << 2 << false;
    QTest::newRow("longer than two lines")
        << "Serwer odpowiedział kodem 404. Spróbuj ponownie później albo sprawdź połączenie z "
           "internetem, ustawienia sieci i zaporę."
        << 2 << true;
}

void TestLabel::lineLimit()
{
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(bool, cut);
    LKLabel label(text);
    label.setFont(LK::mono(12));
    label.setWordWrap(true);
    label.setMaximumLineCount(2);
    label.resize(262, 34);
    const QStringList shown = label.shownText().split('\n');
    QCOMPARE(shown.size(), lines);
    QCOMPARE(shown.last().endsWith(QChar(0x2026)), cut);
    // The label is 262 wide, and the cut line has to fit with its ellipsis included.
    for (const QString& line : shown)
        QVERIFY(label.fontMetrics().horizontalAdvance(line) <= 262);
    // Joining with spaces restores the original, so uncut text may break only at a space and loses
    // nothing else.
    if (!cut)
        QCOMPARE(shown.join(' '), text);
}

void TestLabel::nothingDrawnBelowTheLastLine()
{
    // Puts a space after every five letters, giving eight words to wrap at.
    LKLabel label(QString(40, QChar('x')).replace(QRegularExpression("(x{5})"), "\\1 "));
    label.setFont(LK::mono(12));
    label.setWordWrap(true);
    label.setMaximumLineCount(2);
    label.resize(80, 60);
    QImage image(label.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    // Without DrawWindowBackground the white fill stays, so any other colour is text.
    label.render(&image, QPoint(), QRegion(), QWidget::DrawChildren); // text only
    const int lineHeight = label.fontMetrics().lineSpacing();
    bool inked = false;
    int lastRow = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != QColor(Qt::white))
                lastRow = y;
    // Rows are scanned downwards, so lastRow is the lowest one with ink. With a line spacing of
    // 16, ink in row 33 or below fails.
    inked = lastRow > 2 * lineHeight;
    QVERIFY2(!inked,
             qPrintable(label.shownText() + " / line spacing " + QString::number(lineHeight) +
                        " last row " + QString::number(lastRow)));
    // A label that drew nothing would pass the check above, so the first two lines must show ink.
    bool firstLines = false;
    for (int y = 0; y < 2 * lineHeight; ++y)
        for (int x = 0; x < image.width(); ++x)
            firstLines |= image.pixelColor(x, y) != QColor(Qt::white);
    QVERIFY(firstLines);
}

QTEST_MAIN(TestLabel)
#include "tst_label.moc"
