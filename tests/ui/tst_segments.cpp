/*
 * Exercises a progress bar made of 32 separate segments. A fraction is turned into a number of lit
 * segments by rounding up, and painting and the accessible value both follow from that fraction.
 * The geometry and the lit count can be asked for without a widget, so they are checked first as
 * plain numbers and then again in rendered pixels. The fraction is stored as given and limited to
 * the range 0 to 1 only where it is used.
 */
#include "ui/segments.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QtTest>

using namespace uitest;

class TestSegments : public QObject
{
    Q_OBJECT

private slots:
    void segmentsFillTheWidth();
    void litSegments_data();
    void litSegments();
    void newFractionRepaints();
    void accessibility();
};

void TestSegments::segmentsFillTheWidth()
{
    const QList<QRectF> rects = LKSegments::segmentRects(QSizeF(381, 22));
    // 32 segments of 9 and 31 gaps of 3 add up to 288 + 93 = 381, so at this width the layout has
    // no remainder.
    QCOMPARE(rects.size(), 32);
    for (int i = 0; i < 32; ++i) {
        QCOMPARE(rects[i].x(), 12.0 * i);
        QCOMPARE(rects[i].width(), 9.0);
        QCOMPARE(rects[i].height(), 22.0);
    }
    QCOMPARE(rects.last().right(), 381.0);

    // Drawn: segment interiors coloured, the 3-point gaps left blank.
    LKSegments bar;
    const QImage image = render(bar, QSize(381, 22));
    for (int i = 0; i < 32; ++i) {
        // Offset 4 is the middle of a 9-wide segment. The unlit colour is expected because no
        // fraction has been set yet.
        QVERIFY(near(pixel(image, 12 * i + 4, 11), LK::segmentColor(i, 32, false)));
        // Offset 10 is the middle of the gap at offsets 9 to 11. No gap follows the last segment,
        // where this position would fall outside the image.
        if (i < 31)
            QVERIFY(near(pixel(image, 12 * i + 10, 11), Qt::white));
    }
    QVERIFY(near(pixel(image, 380, 11), LK::segmentColor(31, 32, false)));

    // Corners rounded with radius 3: the corner pixels stay (nearly) blank.
    bar.setFraction(1);
    const QImage full = render(bar, QSize(381, 22));
    // (8, 21) is the inner corner of the first segment and (372, 0) that of the last, so every
    // segment has to be rounded by itself and not just the ends of the bar.
    for (const QPoint corner : {QPoint(0, 0), QPoint(380, 21), QPoint(8, 21), QPoint(372, 0)})
        QVERIFY(near(pixel(full, corner.x(), corner.y()), Qt::white, 30));
    QVERIFY(near(pixel(full, 2, 2), LK::segmentColor(0, 32)));
    QVERIFY(near(pixel(full, 378, 19), LK::segmentColor(31, 32)));
}

void TestSegments::litSegments_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("lit");

    QTest::newRow("0") << 0.0 << 0;
    QTest::newRow("negative") << -0.25 << 0;
    QTest::newRow("1/32") << 1.0 / 32 << 1;
    // 32 times this value is 1.000064. The small excess is treated as rounding error, or a
    // computed 1/32 could light a second segment.
    QTest::newRow("within tolerance of 1/32") << 1.0 / 32 + 0.000002 << 1;
    // 32 times this value is 1.032, beyond the tolerance, so a second segment lights up.
    QTest::newRow("just above 1/32") << 1.0 / 32 + 0.001 << 2;
    QTest::newRow("0.5") << 0.5 << 16;
    QTest::newRow("0.51") << 0.51 << 17;
    // 0.96 × 32 = 30.72 rounds up to 31, while 0.97 × 32 = 31.04 already lights the last segment.
    QTest::newRow("0.96") << 0.96 << 31;
    QTest::newRow("0.97") << 0.97 << 32;
    QTest::newRow("1") << 1.0 << 32;
    QTest::newRow("above 1") << 1.7 << 32;
}

void TestSegments::litSegments()
{
    QFETCH(double, fraction);
    QFETCH(int, lit);

    // Checks the count alone first, so a failure here points to the arithmetic and one further
    // down to the painting.
    QCOMPARE(LKSegments::litCount(fraction), lit);

    LKSegments bar;
    bar.setFraction(fraction);
    QCOMPARE(bar.fraction(), fraction); // stored unclamped
    const QImage image = render(bar, QSize(381, 22));
    for (int i = 0; i < 32; ++i) {
        const QColor expected = LK::segmentColor(i, 32, i < lit);
        // Each segment is wholly lit or wholly unlit.
        for (const QPoint p :
             {QPoint(12 * i + 1, 11), QPoint(12 * i + 4, 2), QPoint(12 * i + 7, 19)})
            QVERIFY2(near(pixel(image, p.x(), p.y()), expected),
                     qPrintable(QStringLiteral("segment %1 at %2,%3: %4 instead of %5")
                                    .arg(i)
                                    .arg(p.x())
                                    .arg(p.y())
                                    .arg(pixel(image, p.x(), p.y()).name(), expected.name())));
    }
}

void TestSegments::newFractionRepaints()
{
    Counted<LKSegments> bar;
    // The first paints after showing must be over, so that what is seen next comes from
    // setFraction().
    QVERIFY(showSettled(bar, QSize(381, 22)));
    bar.setFraction(0.25);
    QVERIFY(repaints(bar));
    bar.setFraction(0.5);
    QVERIFY(repaints(bar));
}

void TestSegments::accessibility()
{
    LKSegments bar;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&bar);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::ProgressBar);
    QVERIFY(!iface->text(QAccessible::Name).isEmpty());
    // Read-only: no value interface, so no increase or decrease actions are offered.
    QVERIFY(!iface->valueInterface());
    QVERIFY(iface->state().readOnly);
    // The action interface may be null, and an empty list then meets both checks.
    const QStringList actions =
        iface->actionInterface() ? iface->actionInterface()->actionNames() : QStringList();
    QVERIFY(!actions.contains(QAccessibleActionInterface::increaseAction()));
    QVERIFY(!actions.contains(QAccessibleActionInterface::decreaseAction()));
    QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("0%"));

    // Though stored as 1.4, the fraction is announced as 100%. The same interface object is asked
    // again, so the value has to be computed on each query.
    bar.setFraction(1.4);
    QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("100%"));
}

QTEST_MAIN(TestSegments)
#include "tst_segments.moc"
