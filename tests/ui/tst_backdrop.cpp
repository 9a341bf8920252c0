/*
 * Renders the backdrop to images and compares pixels with a gradient computed here, with the
 * expected mascot rectangle, and with the cards' fill, border and shadow. The artwork is written
 * to a temporary folder, which an environment variable names before the first test runs; tests
 * that need a bare background ask for an image that was not written. Redraw timing and
 * accessibility are checked on the widget itself.
 */
#include "ui/backdrop.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The background gradient's colour at row y of a 736-point view.
QColor gradientAt(qreal y)
{
    // Mixes the two colours linearly: at y = 368, t is 0.5 and red is halfway between 252 and 242,
    // so 247. Callers pass the row plus 0.5, because a pixel shows the colour at its centre.
    const QColor top = LK::rgb(0xFCFFFE), bottom = LK::rgb(0xF2FAFC);
    const qreal t = y / 736.0;
    return QColor::fromRgbF(top.redF() + (bottom.redF() - top.redF()) * t,
                            top.greenF() + (bottom.greenF() - top.greenF()) * t,
                            top.blueF() + (bottom.blueF() - top.blueF()) * t);
}

} // namespace

using namespace uitest;

class TestBackdrop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void defaults();
    void gradientFillsTheView();
    void mascotFitsTheBox_data();
    void mascotFitsTheBox();
    void imageWithoutAreaIsLeftOut();
    void titleStrip();
    void cardsWithBorderAndShadow();
    void settersWaitForTheNextRedraw();
    void accessibility();

private:
    // Deletes the folder and its images when the test object goes, which is after the last test
    // has used them.
    QTemporaryDir m_folder;
};

void TestBackdrop::initTestCase()
{
    QVERIFY(m_folder.isValid());
    qputenv("LK_RESOURCE_DIR", m_folder.path().toUtf8());
    // Magenta is far from the pale gradient and from white, so a pixel tells clearly whether the
    // mascot covers it. The three sizes are wider than, taller than and of the same aspect as the
    // 400 × 430 box.
    writePng(m_folder.filePath("Wide.png"), QSize(800, 400), Qt::magenta);
    writePng(m_folder.filePath("Tall.png"), QSize(200, 430), Qt::magenta);
    writePng(m_folder.filePath("Box.png"), QSize(40, 43), Qt::magenta);
}

void TestBackdrop::cleanupTestCase()
{
    qunsetenv("LK_RESOURCE_DIR");
}

void TestBackdrop::defaults()
{
    LKBackdrop backdrop;
    QVERIFY(backdrop.cards().isEmpty());
    QCOMPARE(backdrop.mascotName(), QStringLiteral("Mascot"));
}

void TestBackdrop::gradientFillsTheView()
{
    LKBackdrop backdrop;
    backdrop.resize(980, 736);
    backdrop.setMascotName(QStringLiteral("Missing"));
    const QImage image = render(backdrop, Qt::black, withWindowBackground);
    // Right of the title strip and of any artwork: only the gradient.
    for (int y : {0, 100, 368, 600, 735}) {
        QVERIFY2(distance(image.pixelColor(970, y), gradientAt(y + 0.5)) <= 1,
                 qPrintable(QStringLiteral("row %1").arg(y)));
        // Column 200 crosses the mascot's box, so this also shows that a name without an image
        // leaves nothing behind.
        QVERIFY(distance(image.pixelColor(200, y), gradientAt(y + 0.5)) <= 1);
    }
    // Exact here, as the centre of row 0 is only 0.5 / 736 of the way down, too little to move a
    // channel by one step.
    QCOMPARE(image.pixelColor(970, 0).rgb(), LK::rgb(0xFCFFFE).rgb());
    QVERIFY(distance(image.pixelColor(970, 735), LK::rgb(0xF2FAFC)) <= 1);
}

void TestBackdrop::mascotFitsTheBox_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("expected");
    // The smaller of the two scales wins: 400 / 800 = 0.5 against 430 / 400, giving 400 × 200. The
    // 230 points left over are split, so the top is 70 + 115 = 185.
    QTest::newRow("800 × 400: full width, centred vertically") << "Wide" << QRect(8, 185, 400, 200);
    QTest::newRow("200 × 430: full height, centred horizontally")
        << "Tall" << QRect(108, 70, 200, 430);
    // The 40 × 43 image is enlarged ten times, so small artwork is scaled up as well as large
    // artwork down.
    QTest::newRow("the box's own aspect fills it") << "Box" << QRect(8, 70, 400, 430);
}

void TestBackdrop::mascotFitsTheBox()
{
    QFETCH(QString, name);
    QFETCH(QRect, expected);
    const auto size = LK::imageSize(name);
    QVERIFY(size);
    QCOMPARE(LKBackdrop::mascotRect(*size), std::optional<QRectF>(QRectF(expected)));

    LKBackdrop backdrop;
    backdrop.resize(980, 736);
    backdrop.setMascotName(name);
    const QImage image = render(backdrop, Qt::black, withWindowBackground);
    const QColor magenta(Qt::magenta);
    // The tolerance leaves room for slight colour changes from scaling and blending at the edges.
    auto isMascot = [&](int x, int y) { return distance(image.pixelColor(x, y), magenta) <= 8; };
    const int midX = expected.center().x(), midY = expected.center().y();
    QVERIFY(isMascot(midX, midY));
    // One pixel inside each edge is the image, one pixel outside is not.
    QVERIFY(isMascot(expected.left(), midY));
    // For a QRect, right() is the last pixel inside: left 8 and width 400 give 407, so the first
    // pixel outside is right() + 1. The same goes for bottom().
    QVERIFY(isMascot(expected.right(), midY));
    QVERIFY(isMascot(midX, expected.top()));
    QVERIFY(isMascot(midX, expected.bottom()));
    QVERIFY(!isMascot(expected.left() - 1, midY));
    QVERIFY(!isMascot(expected.right() + 1, midY));
    QVERIFY(!isMascot(midX, expected.top() - 1));
    QVERIFY(!isMascot(midX, expected.bottom() + 1));
}

void TestBackdrop::imageWithoutAreaIsLeftOut()
{
    // A side of zero gives no scale to fit by, so the result is empty rather than a rectangle.
    // Each side is tried alone.
    QVERIFY(!LKBackdrop::mascotRect(QSizeF(0, 400)));
    QVERIFY(!LKBackdrop::mascotRect(QSizeF(800, 0)));
}

void TestBackdrop::titleStrip()
{
    LKBackdrop backdrop;
    backdrop.resize(980, 736);
    backdrop.setMascotName(QStringLiteral("Missing"));
    const QImage image = render(backdrop, Qt::black, withWindowBackground);
    // The wordmark is ink on the gradient, inside its strip only.
    int inkPixels = 0;
    for (int y = 20; y < 60; ++y)
        for (int x = 408; x < 944; ++x)
            if (distance(image.pixelColor(x, y), LK::ink()) <= 24)
                ++inkPixels;
    // The threshold asks for a real body of lettering, not a few stray dark pixels; on failure the
    // count is printed.
    QVERIFY2(inkPixels > 1500, qPrintable(QString::number(inkPixels)));
    // Rows 18 and 61 lie just outside the strip's rows 20 to 59, and column 406 below lies just
    // left of its first column, 408. Ink that spilled over would show there.
    for (int x = 380; x < 980; x += 3) {
        QVERIFY(distance(image.pixelColor(x, 18), gradientAt(18.5)) <= 1);
        QVERIFY(distance(image.pixelColor(x, 61), gradientAt(61.5)) <= 1);
    }
    for (int y = 0; y < 736; y += 5)
        QVERIFY(distance(image.pixelColor(406, y), gradientAt(y + 0.5)) <= 1);
}

void TestBackdrop::cardsWithBorderAndShadow()
{
    LKBackdrop backdrop;
    backdrop.resize(980, 736);
    backdrop.setMascotName(QStringLiteral("Wide"));
    // The first card lies over the mascot; the second overlaps the first.
    backdrop.setCards({QRectF(100, 250, 300, 200), QRectF(380, 300, 200, 100)});
    const QImage image = render(backdrop, Qt::black, withWindowBackground);
    const QColor border = LK::rgb(0xE6EDF2);

    // This point is inside both the first card and the scaled mascot, which covers rows 185 to
    // 384, so white proves that cards are drawn on top.
    QCOMPARE(image.pixelColor(250, 350), QColor(Qt::white)); // over the mascot
    QCOMPARE(image.pixelColor(300, 270), QColor(Qt::white)); // first card, away from the second
    // The border lies on the outermost pixels; the second card's covers the first's fill.
    QVERIFY(distance(image.pixelColor(100, 350), border) <= 2);
    QVERIFY(distance(image.pixelColor(250, 250), border) <= 2);
    // The card starts at 250 and is 200 high, so its last row is 449.
    QVERIFY(distance(image.pixelColor(250, 449), border) <= 2);
    QVERIFY(distance(image.pixelColor(380, 350), border) <= 2);
    // One pixel in from the edge is already fill, so the border is one pixel wide.
    QCOMPARE(image.pixelColor(101, 350), QColor(Qt::white));
    // Corners are rounded with radius 22: the corner pixel is not the card.
    QVERIFY(image.pixelColor(101, 251) != QColor(Qt::white));
    // The corner's arc is centred on (122, 272). The centre of this pixel is 20.5 away on both
    // axes, about 29 in all, which is well beyond the radius.
    QVERIFY(distance(image.pixelColor(101, 251), border) > 2);

    // The shadow darkens the gradient around the card, more below than above, and fades out.
    auto darkening = [&](int x, int y) {
        // Positive where the picture is darker than the bare gradient at the same row.
        return gradientAt(y + 0.5).lightness() - image.pixelColor(x, y).lightness();
    };
    // Both samples are the third row away from the second card, below and above, and clear of the
    // first card. The distances match, so any difference comes from the shadow's offset.
    const int below = darkening(480, 402);
    const int above = darkening(480, 297);
    QVERIFY2(below >= 3, qPrintable(QString::number(below)));
    QVERIFY2(below > above, qPrintable(QStringLiteral("%1 %2").arg(below).arg(above)));
    // About 50 rows below and 40 columns left of the first card the shadow must have faded. Both
    // points lie under the mascot's last row, so the gradient is the right thing to compare with.
    QVERIFY(darkening(250, 500) <= 1);
    QVERIFY(darkening(60, 420) <= 1);
    // Bluish, as its colour #4D8099 is.
    QVERIFY(darkening(250, 452) >= 3);
    const QColor shade = image.pixelColor(480, 402);
    QVERIFY(shade.blue() > shade.red());
}

void TestBackdrop::settersWaitForTheNextRedraw()
{
    LKBackdrop backdrop;
    backdrop.resize(300, 200);
    backdrop.show();
    QVERIFY(QTest::qWaitForWindowExposed(&backdrop));
    PaintCounter paints(&backdrop);
    // Lets paints still pending from showing the window happen before the count is reset, so they
    // are not blamed on the setters.
    QCoreApplication::processEvents();
    paints.count = 0;

    backdrop.setCards({QRectF(10, 10, 100, 100)});
    backdrop.setMascotName(QStringLiteral("Wide"));
    // The event loop runs during this wait, so a repaint requested by either setter would be
    // counted.
    QTest::qWait(50);
    QCOMPARE(paints.count, 0);
    QCOMPARE(backdrop.cards(), QList<QRectF>{QRectF(10, 10, 100, 100)});

    // A request for even a small area must still cause a paint, which shows that the zero above
    // was not a window that never paints.
    backdrop.update(QRect(0, 0, 5, 5));
    QTRY_VERIFY(paints.count > 0);
}

void TestBackdrop::accessibility()
{
    LKBackdrop backdrop;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&backdrop);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Pane);
    // The name is there without any set-up by the caller.
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Boiskor"));
}

QTEST_MAIN(TestBackdrop)
#include "tst_backdrop.moc"
