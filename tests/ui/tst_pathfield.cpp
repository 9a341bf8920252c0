/*
 * Exercises a one-line field that shows a path on a rounded fill, shortens it in the middle when
 * it is too wide, and emits a signal when clicked. The layout tests use a field of 385 by 32,
 * which leaves 361 for text after a 12-point inset on both sides. They set the text, compare the
 * full string with the one shown, then render the field and look for ink in the image. The repaint
 * test needs a visible window, since hidden widgets get no paint events.
 */
#include "ui/pathfield.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QImage>
#include <QSignalSpy>
#include <QtTest>

using namespace uitest;

namespace {

// Columns holding text: pixels clearly darker than the field's fill.
std::pair<int, int> textColumns(const QImage& image)
{
    // With no text the result stays {width, -1}, so callers can test the second value for -1. The
    // comparison with white keeps the backdrop that shows at the rounded corners from counting as
    // text.
    int left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (distance(image.pixelColor(x, y), LK::field()) > 60 &&
                distance(image.pixelColor(x, y), Qt::white) > 60) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

// Too wide for the field, so it has to be shortened. Its last component is what the user most
// needs to recognise, and the test requires it to survive.
const QString longPath =
    QStringLiteral("/home/gracz/.local/share/Boiskor/bardzo/długa/ścieżka/do/katalogu/gry/Boiskor");

} // namespace

class TestPathField : public QObject
{
    Q_OBJECT

private slots:
    void newFieldDrawsOnlyItsBackground();
    void shortPathShownWhole();
    void longPathTruncatedInTheMiddle();
    void clickedOnLeftClickInside_data();
    void clickedOnLeftClickInside();
    void everyWriteRepaints();
    void accessibility();
};

void TestPathField::newFieldDrawsOnlyItsBackground()
{
    LKPathField field;
    field.resize(385, 32);
    QCOMPARE(field.text(), QString());
    const QImage image = render(field, Qt::white);
    QCOMPARE(image.pixelColor(192, 16), LK::field());
    // Close to the left edge at mid-height, where a border would show.
    QCOMPARE(image.pixelColor(1, 16), LK::field());
    // Corners rounded with radius 10, no border.
    QCOMPARE(image.pixelColor(0, 0), QColor(Qt::white));
    QCOMPARE(image.pixelColor(384, 31), QColor(Qt::white));
    // With radius 10 the arc ends at x 10, so the top row is filled from there on.
    QCOMPARE(image.pixelColor(10, 0), LK::field());
    QCOMPARE(textColumns(image).second, -1);
}

void TestPathField::shortPathShownWhole()
{
    LKPathField field;
    field.resize(385, 32);
    field.setText(QStringLiteral("/home/gracz/Boiskor"));
    QCOMPARE(field.shownText(), QStringLiteral("/home/gracz/Boiskor"));
    const auto [left, right] = textColumns(render(field, Qt::white));
    // Text starts at the inset of 12. The two extra columns allow for the blank space some glyphs
    // have on their left.
    QVERIFY(left >= 12 && left <= 14);
    QVERIFY(right < 200);
    QCOMPARE(field.textRect(), QRectF(12, 7, 361, 20));
}

void TestPathField::longPathTruncatedInTheMiddle()
{
    LKPathField field;
    field.resize(385, 32);
    field.setText(longPath);
    // Shortening affects only what is shown; text() still returns the whole path.
    QCOMPARE(field.text(), longPath);
    const QString shown = field.shownText();
    // The ellipsis is the single character U+2026. A missing one gives -1 and a leading one 0, and
    // the next check rejects both.
    const int ellipsis = shown.indexOf(QChar(0x2026));
    QVERIFY2(ellipsis > 0 && ellipsis < shown.size() - 1, qPrintable(shown));
    // What stands before the ellipsis must be a prefix of the path and what follows it a suffix,
    // so characters are dropped in one place only.
    QVERIFY(longPath.startsWith(shown.left(ellipsis)));
    QVERIFY(longPath.endsWith(shown.mid(ellipsis + 1)));
    QVERIFY(shown.endsWith(QStringLiteral("Boiskor")));
    QVERIFY(QFontMetricsF(LK::font(13)).horizontalAdvance(shown) <= 361);

    // Ink within 12 points of each side, on one line.
    const QImage image = render(field, Qt::white);
    const auto [left, right] = textColumns(image);
    QVERIFY(left >= 12);
    QVERIFY(right <= 385 - 12);
    // Ink has to pass x 345, otherwise the path was shortened more than the width required.
    QVERIFY(right > 385 - 40);
    for (int x = 0; x < 385; ++x) {
        // Rows 3 and 29 lie above and below the text rectangle, which covers rows 7 to 26, so a
        // wrapped line would leave ink there. Four columns at each end are skipped because the
        // corner arcs still cut into these rows, by about 3.4 pixels at row 29.
        QVERIFY(distance(image.pixelColor(x, 3), LK::field()) <= 2 || x < 4 || x > 380);
        QVERIFY(distance(image.pixelColor(x, 29), LK::field()) <= 2 || x < 4 || x > 380);
    }
}

void TestPathField::clickedOnLeftClickInside_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("release");
    QTest::addColumn<int>("expected");
    QTest::newRow("left click on the text")
        << int(Qt::LeftButton) << QPoint(50, 16) << QPoint(50, 16) << 1;
    // This pixel is outside the rounded fill but inside the widget's rectangle, and it still
    // counts as a click.
    QTest::newRow("left click in a corner")
        << int(Qt::LeftButton) << QPoint(384, 31) << QPoint(384, 31) << 1;
    QTest::newRow("right click") << int(Qt::RightButton) << QPoint(50, 16) << QPoint(50, 16) << 0;
    QTest::newRow("middle click") << int(Qt::MiddleButton) << QPoint(50, 16) << QPoint(50, 16) << 0;
    // The field is 32 high, so a release at y 40 is below it and cancels the click.
    QTest::newRow("released outside")
        << int(Qt::LeftButton) << QPoint(50, 16) << QPoint(50, 40) << 0;
}

void TestPathField::clickedOnLeftClickInside()
{
    QFETCH(int, button);
    QFETCH(QPoint, press);
    QFETCH(QPoint, release);
    QFETCH(int, expected);
    QWidget window;
    window.resize(400, 60);
    auto* field = new LKPathField(&window);
    field->setGeometry(0, 0, 385, 32);
    QSignalSpy clicks(field, &LKPathField::clicked);
    // Press and release are sent separately because mouseClick() takes a single position for both.
    // Both positions are relative to the field.
    QTest::mousePress(field, Qt::MouseButton(button), {}, press);
    QTest::mouseRelease(field, Qt::MouseButton(button), {}, release);
    QCOMPARE(clicks.count(), expected);
}

void TestPathField::everyWriteRepaints()
{
    LKPathField field;
    field.resize(385, 32);
    field.show();
    // Painting starts only once the window is exposed, so counting has to wait for this.
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    PaintCounter paints(&field);
    field.setText(QStringLiteral("/a"));
    // The repaint is not immediate, so the check keeps the event loop running until it arrives.
    QTRY_VERIFY(paints.count > 0);
    paints.count = 0;
    // Writing the same text again must still repaint, so the setter cannot return early when the
    // value is unchanged.
    field.setText(QStringLiteral("/a"));
    QTRY_VERIFY(paints.count > 0);
}

void TestPathField::accessibility()
{
    LKPathField field;
    field.setText(longPath);
    QSignalSpy clicks(&field, &LKPathField::clicked);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&field);
    QVERIFY(face);
    // A button named for what it does and the path, whole; the path is its value too.
    QCOMPARE(face->role(), QAccessible::Button);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Zmień katalog gry: ") + longPath);
    QCOMPARE(face->text(QAccessible::Value), longPath);
    QVERIFY(face->state().focusable);
    QVERIFY(face->actionInterface());
    // Compares the whole list, so an additional action would fail as well as a missing one.
    QCOMPARE(face->actionInterface()->actionNames(),
             QStringList{QAccessibleActionInterface::pressAction()});
    // The press action emits the same signal as a left click.
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks.count(), 1);
}

QTEST_MAIN(TestPathField)
#include "tst_pathfield.moc"
