#include "appfixture.h"
#include "ui/button.h"
#include "ui/theme.h"

#include <QScreen>
#include <QTest>

// The window on a screen given by the off-screen platform's configuration (one ctest entry
// per screen): it is always drawn whole, and inside the screen's free area wherever Qt can
// draw it small enough.
class TestSmallScreen : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void windowFitsWhole();

private:
    std::unique_ptr<AppFixture> m_fixture;
};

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
    // because a configuration went unread.
    struct Expected
    {
        QString name;
        QSize size; // in points
        qreal ratio;
    };
    const QHash<QString, Expected> screens{
        {"desktop", {"desktop", {1920, 1080}, 1.0}},
        {"handheld", {"handheld", {1280, 800}, 1.0}},
        {"fullhd-150", {"fullhd-150", {1280, 720}, 1.5}},
        {"netbook", {"netbook", {1024, 600}, 1.0}},
    };
    const QString asked = qEnvironmentVariable("LK_TEST_SCREEN", "desktop");
    QVERIFY2(screens.contains(asked), qPrintable(asked));
    const Expected expected = screens.value(asked);
    QCOMPARE(screen->name(), expected.name);
    QCOMPARE(screen->geometry().size(), expected.size);
    QCOMPARE(screen->devicePixelRatio(), expected.ratio);

    // What the screen offers in device pixels, before the launcher changes anything.
    const QSizeF free = QSizeF(screen->availableGeometry().size()) * screen->devicePixelRatio();
    const qreal ratioBefore = screen->devicePixelRatio();
    const QSizeF needed = (LK::size() + LK::frameAllowance()) * ratioBefore;
    const qreal shrink =
        std::min({1.0, free.width() / needed.width(), free.height() / needed.height()});
    // Qt cannot paint below one device pixel per point.
    const bool reachable = ratioBefore * shrink >= 1;

    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QWidget* window = launcher->window();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // The whole window, never cropped: all 980 × 736 of its points are there (Qt may round
    // the scaled size up by a point)...
    QVERIFY2(window->width() - 980 >= 0 && window->width() - 980 <= 1 &&
                 window->height() - 736 >= 0 && window->height() - 736 <= 1,
             qPrintable(QDebug::toString(window->size())));
    const qreal r = window->devicePixelRatioF();
    if (shrink == 1) {
        QCOMPARE(r, ratioBefore); // it fits: untouched
    } else if (reachable) {
        // ...drawn uniformly smaller, with its frame inside the free area, never off-screen.
        QVERIFY(r < ratioBefore);
        const QRect area = window->screen()->availableGeometry();
        QVERIFY2(area.contains(window->frameGeometry()),
                 qPrintable(
                     QStringLiteral("%1 not inside %2")
                         .arg(QDebug::toString(window->frameGeometry()), QDebug::toString(area))));
        const QSizeF device = (LK::size() + LK::frameAllowance()) * r;
        QVERIFY(device.width() <= free.width() + 1 && device.height() <= free.height() + 1);
    } else {
        // As small as Qt can draw it: one device pixel per point.
        QVERIFY2(qFuzzyCompare(r, 1.0) || r < ratioBefore, qPrintable(QString::number(r)));
        QVERIFY(r >= 1);
    }

    // Drawn whole at the new scale: the last segment of the progress bar, bottom right,
    // is in the window's image.
    const QImage image = window->grab().toImage();
    QVERIFY(qAbs(image.width() - 980 * r) <= 2 && qAbs(image.height() - 736 * r) <= 2);
    const QColor corner = image.pixelColor(qFloor(930 * r), qFloor(695 * r));
    QVERIFY2(corner.green() > corner.blue() + 10, qPrintable(corner.name()));

    // And it still takes input: the check button asks the server again.
    QTRY_VERIFY(launcher->build());
    const qsizetype requests = m_fixture->requestCount();
    QTest::mouseClick(lkControl<LKButton>(*launcher, "check"), Qt::LeftButton);
    QTRY_COMPARE(m_fixture->requestCount(), requests + 1);
}

QTEST_MAIN(TestSmallScreen)
#include "tst_smallscreen.moc"
