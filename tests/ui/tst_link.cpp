/*
 * Exercises a link widget through simulated clicks, rendered pixels and its accessibility
 * interface. The tests that activate a link first replace its opener with a lambda that records
 * the call, so the lambda must be set before the click or the action it is meant to catch. Those
 * on clicks, cursors and painting also size the widget first, because hit areas and text position
 * follow from its bounds. Painting is judged by scanning an image for ink and not by comparing it
 * with a stored picture, which leaves room for font differences.
 */
#include "ui/link.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QImage>
#include <QtTest>

namespace {

// Largest difference in a single colour channel, from 0 to 255, ignoring alpha. For (255, 255,
// 255) and (200, 250, 255) it is 55.
int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

} // namespace

// Qt Test runs each private slot as a test, in the order declared. A slot ending in _data fills
// the table of its namesake, which then runs once for each row.
class TestLink : public QObject
{
    Q_OBJECT

private slots:
    void clickOpensTheAddress();
    void frameCreationOnlySetsTheAddress();
    void pointingHandOverItsBoundsOnly();
    void titleIsGreenUnderlinedAndAligned_data();
    void titleIsGreenUnderlinedAndAligned();
    void accessibility();
};

void TestLink::clickOpensTheAddress()
{
    QWidget window;
    window.resize(200, 60);
    auto* link = new LKLink(QStringLiteral("Strona gry"), &window);
    link->setGeometry(100, 20, 80, 20);
    QCOMPARE(link->url(), LKLink::defaultURL());
    QCOMPARE(link->url().scheme(), QStringLiteral("https"));

    QList<QUrl> opened;
    // The lambda holds a reference to the list, so the list has to outlive every click made here.
    link->setOpener([&](const QUrl& url) { opened << url; });
    // The position is relative to the link, so (70, 10) is (170, 30) in the window.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(70, 10));
    QCOMPARE(opened, QList<QUrl>{LKLink::defaultURL()});

    // A click beside it opens nothing; a reassigned address is the one opened.
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(50, 30));
    // The click at x 50 falls left of the link, which starts at x 100, so the count stays at 1.
    QCOMPARE(opened.size(), 1);
    link->setUrl(QUrl(QStringLiteral("https://example.org/boiskor")));
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(opened.last(), QUrl(QStringLiteral("https://example.org/boiskor")));
}

// A link built without a title already has its address, but a mouse click on it opens nothing.
void TestLink::frameCreationOnlySetsTheAddress()
{
    LKLink link;
    link.resize(80, 20);
    QCOMPARE(link.url(), LKLink::defaultURL());
    int opened = 0;
    link.setOpener([&](const QUrl&) { ++opened; });
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(opened, 0);
    // Calling open() directly does reach the opener, which proves that the zero above came from
    // the ignored click and not from an opener that was never connected.
    link.open();
    QCOMPARE(opened, 1);
}

void TestLink::pointingHandOverItsBoundsOnly()
{
    QWidget window;
    window.resize(200, 60);
    auto* link = new LKLink(QStringLiteral("Strona gry"), &window);
    link->setGeometry(100, 20, 80, 20);
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    // Qt sets this attribute on a widget that has been given its own cursor, so it shows that the
    // link did not change its parent's.
    QVERIFY(!window.testAttribute(Qt::WA_SetCursor));
    QCOMPARE(window.cursor().shape(), Qt::ArrowCursor);
    // The cursor follows the widget under the mouse: the link only inside its frame.
    QCOMPARE(window.childAt(100, 20), link);
    // The last pixel inside is (100 + 80 - 1, 20 + 20 - 1). The points below lie just beyond the
    // left, right and bottom edges, where childAt() finds no child.
    QCOMPARE(window.childAt(179, 39), link);
    QCOMPARE(window.childAt(99, 20), nullptr);
    QCOMPARE(window.childAt(180, 30), nullptr);
    QCOMPARE(window.childAt(150, 40), nullptr);
}

void TestLink::titleIsGreenUnderlinedAndAligned_data()
{
    QTest::addColumn<int>("alignment");
    QTest::newRow("right") << int(Qt::AlignRight);
    QTest::newRow("left") << int(Qt::AlignLeft);
}

void TestLink::titleIsGreenUnderlinedAndAligned()
{
    QFETCH(int, alignment);
    LKLink link(QStringLiteral("Strona gry"));
    link.resize(120, 20);
    link.setAlignment(Qt::Alignment(alignment));
    QCOMPARE(link.titleFont().pixelSize(), 13);
    QCOMPARE(link.titleFont().weight(), QFont::DemiBold);
    QVERIFY(link.titleFont().underline());

    QImage image(link.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // DrawChildren alone leaves out the window background, so the white fill stays behind the
    // text.
    link.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Starts as an empty range, so the first inked pixel sets both ends.
    int left = image.width(), right = -1, widestRow = 0;
    for (int y = 0; y < image.height(); ++y) {
        int row = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (distance(c, Qt::white) < 40)
                continue;
            // Only the link colour, blended with the white behind it.
            QVERIFY2(c.green() >= c.red() && c.green() >= c.blue(), qPrintable(c.name()));
            left = std::min(left, x);
            right = std::max(right, x);
            ++row;
        }
        // Counts inked pixels in a row, gaps excluded. Only a row without gaps can come near the
        // full span of right - left + 1, and the check further down allows two pixels less.
        widestRow = std::max(widestRow, row);
    }
    // Blended edges are paler than the link colour, so at least one pixel has to match it almost
    // exactly. This also fails when nothing was drawn, a case the width check below would let
    // through.
    bool exact = false;
    for (int y = 0; y < image.height() && !exact; ++y)
        for (int x = 0; x < image.width() && !exact; ++x)
            exact = distance(image.pixelColor(x, y), LK::green()) <= 6;
    QVERIFY(exact);
    // The underline is one unbroken row as wide as the text.
    QVERIFY2(widestRow >= right - left - 1,
             qPrintable(QStringLiteral("%1 %2 %3").arg(widestRow).arg(left).arg(right)));
    // Gives the expected extent of the text. If it measures 70, right alignment needs ink from x
    // 47 or later up to at least 116, and left alignment needs it from 3 or earlier up to at most
    // 73.
    const int textWidth = QFontMetrics(link.titleFont()).horizontalAdvance(link.text());
    if (alignment == Qt::AlignRight) {
        QVERIFY(right >= 116);
        QVERIFY(left >= 120 - textWidth - 3);
    } else {
        QVERIFY(left <= 3);
        QVERIFY(right <= textWidth + 3);
    }
}

void TestLink::accessibility()
{
    LKLink link(QStringLiteral("Strona gry"));
    int opened = 0;
    link.setOpener([&](const QUrl&) { ++opened; });
    // The interface belongs to Qt's accessibility cache and must not be deleted here.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&link);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Link);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Strona gry"));
    QCOMPARE(face->text(QAccessible::Value), LKLink::defaultURL().toString());
    QAccessibleActionInterface* actions = face->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The press action has to go through the same opener as a mouse click.
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(opened, 1);
}

QTEST_MAIN(TestLink)
#include "tst_link.moc"
