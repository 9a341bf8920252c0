/*
 * Tests LKVersionPanel, the tile with two columns of title, value and note. Most tests render the
 * panel into an image and look at pixels or at the bounding box of matching ones, so they check
 * what is drawn and not only what is stored. The repaint test needs a shown window and goes
 * through showSettled() first, which zeroes the paint count. The last test reads the panel's text
 * as assistive technology gets it.
 */
#include "ui/theme.h"
#include "ui/versionpanel.h"
#include "uitest.h"

#include <QAccessible>
#include <QtTest>

using namespace uitest;

class TestVersionPanel : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void tileAndDivider_data();
    void tileAndDivider();
    void columns();
    void longValueRunsPastTheDivider();
    void repaintsOnlyWhenAsked();
    void accessibility();
};

namespace {
// Compared through near(), which allows each channel to be off by 3.
const QColor divider(0xDC, 0xE4, 0xEC);
}

void TestVersionPanel::defaults()
{
    LKVersionPanel panel;
    QCOMPARE(panel.leftTitle(), QStringLiteral("Zainstalowana wersja"));
    QCOMPARE(panel.rightTitle(), QStringLiteral("Najnowsza wersja"));
    QCOMPARE(panel.leftValue(), QStringLiteral("—"));
    QCOMPARE(panel.rightValue(), QStringLiteral("—"));
    QCOMPARE(panel.leftNote(), QString());
    QCOMPARE(panel.rightNote(), QString());
}

void TestVersionPanel::tileAndDivider_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("window") << QSize(486, 78);
    QTest::newRow("tall") << QSize(300, 160);
}

void TestVersionPanel::tileAndDivider()
{
    QFETCH(QSize, size);
    LKVersionPanel panel;
    // All texts are emptied, so that no glyph can cover the pixels sampled below.
    panel.setLeftTitle(QString());
    panel.setRightTitle(QString());
    panel.setLeftValue(QString());
    panel.setRightValue(QString());
    const QImage image = render(panel, size);
    const int mid = size.width() / 2;
    const int h = size.height();

    // For 486 × 78 this is x 243, y 14, one wide and 50 high. It covers rows 14 to 63, so row 63
    // (h - 15) is divider and row 64 (h - 14) is tile again.
    QCOMPARE(LKVersionPanel::dividerRect(size), QRectF(mid, 14, 1, h - 28));
    // Centred, 14 points short of the top and bottom edges.
    for (int y : {14, h / 2, h - 15})
        QVERIFY2(near(pixel(image, mid, y), divider), qPrintable(QString::number(y)));
    for (int y : {13, h - 14})
        QVERIFY(near(pixel(image, mid, y), LK::tile()));
    QVERIFY(near(pixel(image, mid - 1, h / 2), LK::tile()));
    QVERIFY(near(pixel(image, mid + 1, h / 2), LK::tile()));
    // A tile with corners of radius 14.
    QVERIFY(near(pixel(image, 1, 1), Qt::white));
    QVERIFY(near(pixel(image, size.width() - 2, h - 2), Qt::white));
    QVERIFY(near(pixel(image, 6, 6), LK::tile()));
}

void TestVersionPanel::columns()
{
    LKVersionPanel panel;
    panel.setLeftValue(QStringLiteral("2026-10-12 14:32"));
    panel.setLeftNote(QStringLiteral("build 8510a4a7"));
    const QImage image = render(panel, QSize(486, 78));
    const auto ink = nearTo(LK::ink(), 12);
    const auto note = nearTo(LK::note(), 12);
    // Matches anything that is not tile colour, so the faint edges of glyphs count towards the
    // boxes. The ink and note matchers accept only pixels close to the full text colour.
    const auto text = awayFrom(LK::tile(), 10);

    // Title from y 11, value from y 31, note from y 57; the left column starts at x 18.
    const QRect leftTitle = bounds(image, QRect(14, 0, 229, 30), text);
    const QRect leftValue = bounds(image, QRect(14, 30, 229, 26), text);
    const QRect leftNote = bounds(image, QRect(14, 56, 229, 22), text);
    QVERIFY(count(image, QRect(14, 0, 229, 30), ink) > 10);
    QVERIFY(count(image, QRect(14, 30, 229, 26), ink) > 10);
    QVERIFY(count(image, QRect(14, 56, 229, 22), note) > 5);
    for (const QRect& box : {leftTitle, leftValue, leftNote}) {
        QVERIFY(!box.isNull());
        // A glyph may start a pixel or two right of its origin, hence a range and not exactly 18.
        QVERIFY2(box.left() >= 18 && box.left() <= 20, qPrintable(QString::number(box.left())));
    }
    QVERIFY(leftTitle.top() >= 11 && leftTitle.bottom() < 31);
    QVERIFY(leftValue.top() >= 31 && leftValue.bottom() < 57);
    QVERIFY(leftNote.top() >= 57);
    // The value is set larger than the note.
    QVERIFY(leftValue.height() > leftNote.height());

    // Right column at the middle + 20: title and "—", but an empty note draws nothing.
    const QRect rightTitle = bounds(image, QRect(245, 0, 226, 30), text);
    const QRect rightValue = bounds(image, QRect(245, 30, 226, 26), text);
    QVERIFY(rightTitle.left() >= 263 && rightTitle.left() <= 265);
    QVERIFY(rightValue.left() >= 263);
    QCOMPARE(count(image, QRect(245, 56, 226, 22), text), 0);
}

void TestVersionPanel::longValueRunsPastTheDivider()
{
    LKVersionPanel panel;
    panel.setLeftValue(QStringLiteral("2026-10-12 14:32:00 +02:00 2026"));
    // With the right value empty, ink found past the middle at x 200 can only come from the left
    // one. The region starts at y 31, below the titles.
    panel.setRightValue(QString());
    const QImage image = render(panel, QSize(400, 78));
    const QRect value = bounds(image, QRect(0, 31, 400, 24), nearTo(LK::ink(), 12));
    QVERIFY(value.right() > 260);
}

void TestVersionPanel::repaintsOnlyWhenAsked()
{
    Counted<LKVersionPanel> panel;
    QVERIFY(showSettled(panel, QSize(486, 78)));
    panel.setLeftValue(QStringLiteral("2026-10-12 14:32"));
    panel.setLeftNote(QStringLiteral("build 8510a4a7"));
    panel.setRightValue(QStringLiteral("2026-10-18 10:24"));
    panel.setRightNote(QStringLiteral("build 1219f42e"));
    // The setters must not schedule a paint; a caller changes several texts and then calls
    // update() once. The check waits up to 500 ms for a paint that should not come.
    QVERIFY(!repaints(panel));
    panel.update();
    // Shows that the counter does see paints, without which the check above would prove nothing.
    QVERIFY(repaints(panel));
}

void TestVersionPanel::accessibility()
{
    LKVersionPanel panel;
    // Qt's accessibility cache owns the interface, so it is not deleted here. The same pointer is
    // used again after the setters, which shows that the name follows the current texts.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&panel);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::StaticText);
    // An empty note adds neither a comma nor a gap after the value.
    QCOMPARE(iface->text(QAccessible::Name),
             QStringLiteral("Zainstalowana wersja: —; Najnowsza wersja: —"));

    panel.setLeftValue(QStringLiteral("—"));
    panel.setLeftNote(QStringLiteral("nie zainstalowano"));
    panel.setRightValue(QStringLiteral("2026-10-18 10:24"));
    panel.setRightNote(QStringLiteral("build 8510a4a7"));
    QCOMPARE(iface->text(QAccessible::Name),
             QStringLiteral("Zainstalowana wersja: —, nie zainstalowano; "
                            "Najnowsza wersja: 2026-10-18 10:24, build 8510a4a7"));
}

QTEST_MAIN(TestVersionPanel)
#include "tst_versionpanel.moc"
