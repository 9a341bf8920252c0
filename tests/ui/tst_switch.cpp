/*
 * Exercises an on/off switch built on Qt's button class, from its pixels to its signals. A user's
 * press flips the state at once and emits clicked with the new value, while setOn() changes and
 * repaints the switch without emitting clicked. Code that listens to clicked therefore hears from
 * the user and not from its own assignments. Disabling the switch fades its track, blocks presses
 * and keeps the current state.
 */
#include "ui/switch.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QtTest>

using namespace uitest;

class TestSwitch : public QObject
{
    Q_OBJECT

private slots:
    void knobAndTrack_data();
    void knobAndTrack();
    void pressFlipsAndSendsOneAction();
    void disabledIgnoresPresses();
    void assignmentSendsNoAction();
    void accessibility();
};

void TestSwitch::knobAndTrack_data()
{
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QColor>("track"); // over a black background

    const QColor offTrack = LK::rgb(0xC9D2DE);
    QTest::newRow("on") << true << true << LK::green();
    QTest::newRow("off") << false << true << offTrack;
    // A disabled track is half transparent, so over black its channels are about halved: 0xC9D2DE
    // becomes roughly (100, 105, 111).
    QTest::newRow("on disabled") << true << false << over(LK::rgb(0x018544, 0.5), Qt::black);
    QTest::newRow("off disabled") << false << false << over(LK::rgb(0xC9D2DE, 0.5), Qt::black);
}

void TestSwitch::knobAndTrack()
{
    QFETCH(bool, on);
    QFETCH(bool, enabled);
    QFETCH(QColor, track);

    LKSwitch toggle;
    toggle.setOn(on);
    toggle.setEnabled(enabled);
    const QRectF knob = LKSwitch::knobRect(QSizeF(40, 24), on);
    // The knob is 18 wide with a margin of 3, so when on it starts at 40 - 3 - 18 = 19.
    QCOMPARE(knob, on ? QRectF(19, 3, 18, 18) : QRectF(3, 3, 18, 18));

    // Over black, so a faded knob or track would show.
    const QImage image = render(toggle, QSize(40, 24), Qt::black);
    const int knobLeft = on ? 19 : 3;
    // The knob stays opaque white, the disabled switch fades only its track.
    for (const QPoint p : {QPoint(knobLeft + 9, 12), QPoint(knobLeft + 1, 12),
                           QPoint(knobLeft + 16, 12), QPoint(knobLeft + 9, 4)})
        QVERIFY2(near(pixel(image, p.x(), p.y()), Qt::white),
                 qPrintable(pixel(image, p.x(), p.y()).name()));
    // Three points of track around the knob's sides, the other end all track.
    const int otherEnd = on ? 8 : 31;
    // The first four points lie in the margin around the knob. When on, that is x 17 and 38 beside
    // it and y 1 and 22 above and below. The last point is far from the knob.
    for (const QPoint p : {QPoint(knobLeft - 2, 12), QPoint(knobLeft + 19, 12),
                           QPoint(knobLeft + 9, 1), QPoint(knobLeft + 9, 22), QPoint(otherEnd, 12)})
        QVERIFY2(near(pixel(image, p.x(), p.y()), track),
                 qPrintable(QStringLiteral("%1,%2: %3")
                                .arg(p.x())
                                .arg(p.y())
                                .arg(pixel(image, p.x(), p.y()).name())));
    // A pill: the corners lie outside it.
    QVERIFY(near(pixel(image, 0, 0), Qt::black));
    QVERIFY(near(pixel(image, 39, 23), Qt::black));
}

void TestSwitch::pressFlipsAndSendsOneAction()
{
    LKSwitch toggle;
    toggle.resize(46, 26);
    // A new switch is on, so the first press turns it off.
    QVERIFY(toggle.isOn());
    QSignalSpy action(&toggle, &QAbstractButton::clicked);

    QTest::mousePress(&toggle, Qt::LeftButton, {}, QPoint(20, 13));
    QVERIFY(!toggle.isOn()); // at the press, before any release
    QCOMPARE(action.count(), 1);
    // The signal carries the state after the flip, so a listener need not ask the switch.
    QCOMPARE(action.at(0).at(0).toBool(), false);
    QTest::mouseRelease(&toggle, Qt::LeftButton, {}, QPoint(20, 13));
    QVERIFY(!toggle.isOn());
    // Qt's buttons normally react to the release. Since this one has already acted on the press,
    // the release must neither flip it back nor emit a second time.
    QCOMPARE(action.count(), 1);

    // A complete click also counts once, and turns the switch on again.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(toggle.isOn());
    QCOMPARE(action.count(), 2);
    QCOMPARE(action.at(1).at(0).toBool(), true);
}

void TestSwitch::disabledIgnoresPresses()
{
    LKSwitch toggle;
    toggle.resize(46, 26);
    toggle.setEnabled(false);
    QSignalSpy action(&toggle, &QAbstractButton::clicked);
    // Watching toggled as well would reveal a state that flipped and flipped back without a
    // clicked signal.
    QSignalSpy toggled(&toggle, &QAbstractButton::toggled);

    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 13));
    // A click made from code is ignored too while the switch is disabled.
    toggle.click();
    QVERIFY(toggle.isOn());
    QCOMPARE(action.count(), 0);
    QCOMPARE(toggled.count(), 0);
}

void TestSwitch::assignmentSendsNoAction()
{
    Counted<LKSwitch> toggle;
    // The window has to be shown and quiet first, so that the repaints checked below come from the
    // assignments.
    QVERIFY(showSettled(toggle, QSize(46, 26)));
    QSignalSpy action(&toggle, &QAbstractButton::clicked);

    toggle.setOn(false);
    QVERIFY(!toggle.isOn());
    QVERIFY(repaints(toggle));
    // The faded track makes the enabled state visible, so changing it has to repaint as well.
    toggle.setEnabled(false);
    QVERIFY(repaints(toggle));
    // Checked last, so it covers both the assignment and the disabling.
    QCOMPARE(action.count(), 0);
}

void TestSwitch::accessibility()
{
    LKSwitch toggle;
    // The switch draws no text, so the name for screen readers is given to it from outside.
    toggle.setAccessibleName(QStringLiteral("Aktualizuj automatycznie przy uruchomieniu"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&toggle);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::CheckBox);
    QCOMPARE(iface->text(QAccessible::Name),
             QStringLiteral("Aktualizuj automatycznie przy uruchomieniu"));
    QVERIFY(iface->state().checkable);
    QVERIFY(iface->state().checked);

    toggle.setOn(false);
    // The state is asked for again through the same interface, which has to report the current
    // value and not the one from when it was obtained.
    QVERIFY(!iface->state().checked);
    toggle.setEnabled(false);
    QVERIFY(iface->state().disabled);
}

QTEST_MAIN(TestSwitch)
#include "tst_switch.moc"
