#include "appfixture.h"
#include "atspireader.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QScreen>
#include <QTest>

// The window on a screen given by the off-screen platform's configuration (one ctest entry
// per screen): always drawn whole and inside the screen's free area with a title bar and a
// panel, by Qt's own factor where it can shrink it and by the views' own scale below one
// device pixel per point; text scaled with it and clicks landing where the controls are drawn.
class TestSmallScreen : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void windowFitsWhole();

private:
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {

// Points at full size scaled the way the window was, in device pixels.
QPoint devicePoint(const QPointF& at, qreal scale, qreal ratio)
{
    return QPoint(qFloor(at.x() * scale * ratio), qFloor(at.y() * scale * ratio));
}

// The rows of image where a pixel in the column range is much darker than the card.
std::pair<int, int> inkRows(const QImage& image, const QRect& area)
{
    int top = -1;
    int bottom = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y).lightness() < 140) {
                top = top < 0 ? y : top;
                bottom = y;
                break;
            }
    return {top, bottom};
}

} // namespace

void TestSmallScreen::initTestCase()
{
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->index = lkTestIndex({lkTestBuild("new", "2026-10-18T08:24:00Z", "a.zip", 100)});
}

void TestSmallScreen::windowFitsWhole()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // The screen the ctest entry asked for (LK_TEST_SCREEN), not the platform's default one
    // because a configuration went unread, and how the window must come to fit it.
    enum class Fit { untouched, byQt, byViews };
    struct Expected
    {
        QString name; // an X server's screen is named by its output
        QSize size;   // in points
        qreal ratio;
        Fit fit;
        bool desktop = false; // a real X server with the accessibility bus
    };
    const QHash<QString, Expected> screens{
        {"desktop", {"desktop", {1920, 1080}, 1.0, Fit::untouched}},
        {"handheld", {"handheld", {1280, 800}, 1.0, Fit::untouched}},
        {"fullhd-150", {"fullhd-150", {1280, 720}, 1.5, Fit::byQt}},
        {"netbook", {"netbook", {1024, 600}, 1.0, Fit::byViews}},
        {"hd", {"hd", {1280, 720}, 1.0, Fit::byViews}},
        {"wxga", {"wxga", {1366, 768}, 1.0, Fit::byViews}},
        {"x11-hd", {{}, {1280, 720}, 1.0, Fit::byViews, true}},
    };
    const QString asked = qEnvironmentVariable("LK_TEST_SCREEN", "desktop");
    QVERIFY2(screens.contains(asked), qPrintable(asked));
    const Expected expected = screens.value(asked);
    if (!expected.desktop)
        QCOMPARE(screen->name(), expected.name);
    QCOMPARE(screen->geometry().size(), expected.size);
    QCOMPARE(screen->devicePixelRatio(), expected.ratio);
    // What the screen offers in device pixels, before the launcher changes anything.
    const QSizeF free = QSizeF(screen->availableGeometry().size()) * screen->devicePixelRatio();

    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QWidget* window = launcher->window();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const qreal r = window->devicePixelRatioF();
    const qreal v = LK::viewScale(window);
    switch (expected.fit) {
    case Fit::untouched:
        QCOMPARE(r, expected.ratio);
        QCOMPARE(v, 1.0);
        break;
    case Fit::byQt:
        QVERIFY2(r < expected.ratio && r >= 1, qPrintable(QString::number(r)));
        QCOMPARE(v, 1.0);
        break;
    case Fit::byViews:
        QCOMPARE(r, 1.0);
        QVERIFY2(v < 1 && v > 0.5, qPrintable(QString::number(v)));
        break;
    }
    // The window is the full-size one scaled as a whole...
    const QSize points(qRound(980 * v), qRound(736 * v));
    QVERIFY2(qAbs(window->width() - points.width()) <= 1 &&
                 qAbs(window->height() - points.height()) <= 1,
             qPrintable(QDebug::toString(window->size()) + " for " + QString::number(v)));
    // ...and its frame lies inside the free area, room for a title bar and a panel included
    // where the platform draws a thinner frame than the desktop's.
    const QRect area = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    QVERIFY2(area.contains(frame),
             qPrintable(QStringLiteral("%1 not inside %2")
                            .arg(QDebug::toString(frame), QDebug::toString(area))));
    const QSizeF device = (QSizeF(window->size()) + LK::frameAllowance()) * r;
    QVERIFY2(device.width() <= free.width() + 1 && device.height() <= free.height() + 1,
             qPrintable(QStringLiteral("%1 device pixels with its frame, %2 free")
                            .arg(QDebug::toString(device), QDebug::toString(free))));

    // Drawn whole: the last segment of the progress bar, bottom right, is in the window's
    // image where the scale puts it, and the card's white below the window's edge is not cut.
    const QImage image = window->grab().toImage();
    QVERIFY2(qAbs(image.width() - points.width() * r) <= 2 &&
                 qAbs(image.height() - points.height() * r) <= 2,
             qPrintable(QDebug::toString(image.size())));
    const QColor corner = image.pixelColor(devicePoint({930, 695}, v, r));
    QVERIFY2(corner.green() > corner.blue() + 10, qPrintable(corner.name()));
    const QColor cardFoot = image.pixelColor(devicePoint({930, 714}, v, r));
    QCOMPARE(cardFoot.name(), QColor(Qt::white).name());

    // Text is scaled with the rest: the info card's title is as tall as its ink at full size
    // times the scale, within its scaled frame.
    const QRect info = LKLayout::infoCard;
    const QRectF titleFrame(info.x() + 24, info.y() + 14, 400, 28);
    const QRect titleDevice(devicePoint(titleFrame.topLeft(), v, r),
                            devicePoint(titleFrame.bottomRight(), v, r));
    const auto [top, bottom] = inkRows(image, titleDevice);
    const qreal fullHeight =
        LK::inkBounds(LK::font(21, LK::Weight::semibold), QStringLiteral("Informacje o grze"))
            .height();
    QVERIFY2(top >= 0 && qAbs((bottom - top + 1) - fullHeight * v * r) <= 2.5,
             qPrintable(QStringLiteral("ink rows %1-%2, %3 expected")
                            .arg(top)
                            .arg(bottom)
                            .arg(fullHeight * v * r)));

    if (expected.desktop) {
        // On the X server's screen itself, not only in the window's own drawing.
        const QPoint at = window->mapToGlobal(devicePoint({930, 695}, v, 1));
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const QColor seen =
                    screen->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
                return seen.green() > seen.blue() + 10;
            }(),
            "the last progress segment is not on the screen", 5000);
        // And assistive technology finds every control by its name over the bus.
        QVERIFY2(QAccessible::isActive(), "no accessibility bus");
        LKAtSpiReader reader;
        QVERIFY2(reader.open(), qPrintable(reader.error()));
        int named = 0;
        for (QWidget* control : launcher->window()->findChildren<QWidget*>()) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
            if (control->objectName().isEmpty() || !control->isVisible() || !face ||
                face->text(QAccessible::Name).isEmpty())
                continue;
            QCOMPARE(reader.read(control, QStringLiteral("Name")), face->text(QAccessible::Name));
            ++named;
        }
        QVERIFY2(named >= 10, qPrintable(QString::number(named)));
    }

    // And it still takes input where the controls are drawn: a click at the check button's
    // scaled centre, delivered through the window, asks the server again.
    QTRY_VERIFY(launcher->build());
    auto* check = lkControl<LKButton>(*launcher, "check");
    const QRect status = LKLayout::statusCard;
    const QPoint centre((QPointF(status.x() + 345 + 85, status.y() + 17 + 19) * v).toPoint());
    QCOMPARE(window->childAt(centre), check);
    const qsizetype requests = m_fixture->requestCount();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, centre);
    QTRY_COMPARE(m_fixture->requestCount(), requests + 1);
    QTRY_VERIFY(!launcher->busy() && check->isEnabled());

    // From the keyboard as well: with focus on the button the ring lies close around its
    // scaled frame, and Space sent to the window asks again.
    check->setFocus(Qt::TabFocusReason);
    auto* ring = window->findChild<QWidget*>(QStringLiteral("focusRing"));
    QVERIFY(ring);
    QTRY_VERIFY(ring->isVisible());
    const QRect button = check->QWidget::geometry();
    const QRect around = button.adjusted(-8, -8, 8, 8);
    QVERIFY2(ring->geometry().contains(button) && around.contains(ring->geometry()),
             qPrintable(QStringLiteral("ring %1 around %2")
                            .arg(QDebug::toString(ring->geometry()), QDebug::toString(button))));
    QTest::keyClick(window->windowHandle(), Qt::Key_Space);
    QTRY_COMPARE(m_fixture->requestCount(), requests + 2);
}

QTEST_MAIN(TestSmallScreen)
#include "tst_smallscreen.moc"
