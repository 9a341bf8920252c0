/*
 * Exercises a plain rounded background whose fill and corner radius can be changed. Colours are
 * read from a rendered image at chosen points, each corner test also checking the point mirrored
 * through the centre. Setting a property changes the stored value at once but schedules no
 * repaint, so a caller that wants the change on screen has to call update().
 */
#include "ui/row.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QImage>
#include <QtTest>

using namespace uitest;

class TestRow : public QObject
{
    Q_OBJECT

private slots:
    void defaultFill();
    void corners_data();
    void corners();
    void changesWaitForTheNextRedraw();
    void accessibility();
};

void TestRow::defaultFill()
{
    LKRow row;
    QCOMPARE(row.fill(), LK::tile());
    QCOMPARE(row.radius(), 12.0);
    row.resize(485, 38);
    const QImage image = render(row, Qt::white);
    // The literal pins the theme's tile colour itself. The two comparisons below use LK::tile()
    // and would follow a change in the theme unnoticed.
    QCOMPARE(image.pixelColor(242, 19).name(), QStringLiteral("#f2f8fd"));
    QCOMPARE(image.pixelColor(0, 19), LK::tile());
    QCOMPARE(image.pixelColor(242, 0), LK::tile());
}

void TestRow::corners_data()
{
    QTest::addColumn<qreal>("radius");
    // The radius really used, which is at most half the height.
    QTest::addColumn<qreal>("drawn");
    QTest::addColumn<QPoint>("outside");
    QTest::addColumn<QPoint>("inside");
    // Radius 12: (1, 1) lies outside the arc, (12, 1) inside the band.
    QTest::newRow("default 12") << 12.0 << 12.0 << QPoint(1, 1) << QPoint(12, 1);
    // Larger than half the height: clamped to 19, fully round ends; (19, 1) would be
    // outside an elliptic corner of width 100.
    QTest::newRow("clamped") << 100.0 << 19.0 << QPoint(5, 3) << QPoint(19, 1);
    // A square row has no blank corner pixel, so the negative point tells the test to skip that
    // check.
    QTest::newRow("square") << 0.0 << 0.0 << QPoint(-1, -1) << QPoint(0, 0);
}

void TestRow::corners()
{
    QFETCH(qreal, radius);
    QFETCH(qreal, drawn);
    QFETCH(QPoint, outside);
    QFETCH(QPoint, inside);
    LKRow row;
    row.resize(485, 38);
    row.setRadius(radius);
    row.setFill(LK::green());
    // The drawn radius depends on the size, here min(100, 38 / 2) = 19 for the clamped row, so the
    // resize has to come first.
    QCOMPARE(row.drawnRadius(), drawn);
    const QImage image = render(row, Qt::white);
    if (outside.x() >= 0) {
        QCOMPARE(image.pixelColor(outside), QColor(Qt::white));
        // The last pixel is (484, 37), so (1, 1) is mirrored to (483, 36).
        QCOMPARE(image.pixelColor(484 - outside.x(), 37 - outside.y()), QColor(Qt::white));
    }
    QCOMPARE(image.pixelColor(inside), LK::green());
    QCOMPARE(image.pixelColor(484 - inside.x(), 37 - inside.y()), LK::green());
    if (drawn == 19) {
        // Semicircular ends: the middle of each end reaches the edge.
        QCOMPARE(image.pixelColor(1, 19), LK::green());
        QCOMPARE(image.pixelColor(483, 18), LK::green());
    }
}

void TestRow::changesWaitForTheNextRedraw()
{
    LKRow row;
    row.resize(100, 30);
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    PaintCounter paints(&row);
    // Lets paints left over from showing the window finish before the counter is cleared, or they
    // would be taken for repaints caused by the setters.
    QCoreApplication::processEvents();
    paints.count = 0;
    row.setFill(Qt::red);
    row.setRadius(4);
    // Runs the event loop long enough for a scheduled repaint to show up in the counter.
    QTest::qWait(50);
    QCOMPARE(paints.count, 0);
    QCOMPARE(row.fill(), QColor(Qt::red));
    row.update();
    QTRY_VERIFY(paints.count > 0);
    QCOMPARE(render(row, Qt::white).pixelColor(50, 15), QColor(Qt::red));
}

void TestRow::accessibility()
{
    LKRow row;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&row);
    QVERIFY(face);
    // The row is announced as a mere container, without a name of its own.
    QCOMPARE(face->role(), QAccessible::Pane);
    QVERIFY(face->text(QAccessible::Name).isEmpty());
}

QTEST_MAIN(TestRow)
#include "tst_row.moc"
