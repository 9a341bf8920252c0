/*
 * Exercises a status icon that draws a glyph on a tinted disc, with the glyph, colours and
 * accessible name all chosen by one state. The disc stretches to the widget's bounds, while the
 * glyph keeps a centred square of 26 points at any size tested here. Images are rendered over
 * white, so pixels outside the disc can be told from it. One test repeats the drawing at a device
 * pixel ratio of 2 and compares it with the glyph requested at that ratio.
 */
#include "ui/stateicon.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QPainter>
#include <QtTest>

using namespace uitest;

class TestStateIcon : public QObject
{
    Q_OBJECT

private slots:
    void discAndGlyph_data();
    void discAndGlyph();
    void nonSquareIcon();
    void glyphAtDeviceResolution();
    void stateRepaints();
    void accessibility_data();
    void accessibility();
};

void TestStateIcon::discAndGlyph_data()
{
    QTest::addColumn<LKStateIcon::State>("state");
    QTest::addColumn<QColor>("disc");
    QTest::addColumn<QColor>("glyph");

    // Colours are written out so that a change in the theme is noticed. The ok and working rows
    // share both of them, which leaves the glyph's shape as the only visible difference.
    QTest::newRow("ok") << LKStateIcon::State::ok << QColor(0xD5, 0xF9, 0xD2)
                        << QColor(0x01, 0x85, 0x44);
    QTest::newRow("working") << LKStateIcon::State::working << QColor(0xD5, 0xF9, 0xD2)
                             << QColor(0x01, 0x85, 0x44);
    QTest::newRow("error") << LKStateIcon::State::error << QColor(0xFC, 0xE3, 0xE0)
                           << QColor(0xC0, 0x39, 0x2B);
}

void TestStateIcon::discAndGlyph()
{
    QFETCH(LKStateIcon::State, state);
    QFETCH(QColor, disc);
    QFETCH(QColor, glyph);

    LKStateIcon icon;
    // A new icon starts in the ok state.
    QCOMPARE(icon.state(), LKStateIcon::State::ok);
    icon.setState(state);
    const QImage image = render(icon, QSize(44, 44));

    // The disc fills the bounds; its rim lies outside the glyph square.
    for (const QPoint p : {QPoint(2, 22), QPoint(41, 22), QPoint(22, 2), QPoint(22, 41)})
        QVERIFY2(near(pixel(image, p.x(), p.y()), disc),
                 qPrintable(pixel(image, p.x(), p.y()).name()));
    // The pixel's centre is about 29 points from the middle of the disc, whose radius is 22.
    QVERIFY(near(pixel(image, 1, 1), Qt::white));
    QVERIFY(near(pixel(image, 42, 42), Qt::white));

    // The glyph, in its colour, only inside the centred 26-point square.
    const QRect square(9, 9, 26, 26);
    // The margin is (44 - 26) / 2 = 9 on each side.
    QCOMPARE(LKStateIcon::glyphRect(QSizeF(44, 44)), QRectF(square));
    // The tight tolerance counts pixels of the solid glyph colour, proving that a glyph was drawn
    // at all.
    QVERIFY(count(image, square, nearTo(glyph, 4)) > 20);
    // Equal counts over the whole image and over the square mean no glyph pixel lies outside it.
    // The wider tolerance takes in blended edge pixels too.
    QCOMPARE(count(image, image.rect(), nearTo(glyph, 60)),
             count(image, square, nearTo(glyph, 60)));

    // Each state draws its own glyph shape.
    LKStateIcon other;
    // Picks a state different from the one under test: working is compared with ok, and the other
    // two with working.
    other.setState(state == LKStateIcon::State::working ? LKStateIcon::State::ok
                                                        : LKStateIcon::State::working);
    const QImage otherImage = render(other, QSize(44, 44));
    const auto shape = [](const QImage& i, const QColor& background) {
        QImage mask(i.size(), QImage::Format_Mono);
        for (int y = 0; y < i.height(); ++y)
            for (int x = 0; x < i.width(); ++x)
                mask.setPixel(x, y, near(i.pixelColor(x, y), background, 40) ? 0 : 1);
        return mask;
    };
    // The second icon is either ok or working, and both have the okCircle disc as their
    // background.
    QVERIFY(shape(image, disc) != shape(otherImage, LK::okCircle()));
}

void TestStateIcon::nonSquareIcon()
{
    LKStateIcon icon;
    icon.setState(LKStateIcon::State::error);
    const QImage image = render(icon, QSize(80, 44));
    const QColor disc = LK::errorCircle();

    // An ellipse filling the bounds.
    QVERIFY(near(pixel(image, 1, 22), disc));
    QVERIFY(near(pixel(image, 78, 22), disc));
    QVERIFY(near(pixel(image, 40, 1), disc));
    // With half-axes of 40 and 22 this pixel gives about 0.62 + 0.63 = 1.25 in the ellipse
    // equation, and a value above 1 lies outside.
    QVERIFY(near(pixel(image, 8, 4), Qt::white));
    QVERIFY(near(pixel(image, 72, 40), Qt::white));
    // The glyph stays a centred 26 × 26 square.
    const QRect square(27, 9, 26, 26);
    QCOMPARE(LKStateIcon::glyphRect(QSizeF(80, 44)), QRectF(square));
    const QRect glyph = bounds(image, image.rect(), nearTo(LK::errorMark(), 60));
    // Without this check a glyph that was not drawn would be reported less clearly by the
    // comparisons below.
    QVERIFY(!glyph.isNull());
    QVERIFY(square.contains(glyph));
    QVERIFY(qAbs(glyph.center().x() - 40) <= 2);
}

void TestStateIcon::glyphAtDeviceResolution()
{
    // At two device pixels per point the glyph is rendered at 52 pixels, not enlarged.
    LKStateIcon icon;
    icon.resize(44, 44);
    QImage image(88, 88, QImage::Format_ARGB32_Premultiplied);
    // The ratio has to be set before rendering, so that 44 points are spread over 88 pixels.
    image.setDevicePixelRatio(2);
    image.fill(Qt::white);
    icon.render(&image);

    // The same glyph the ok state shows, requested at 26 points and a ratio of 2, which gives 52
    // pixels.
    const auto glyph = LK::symbol(QStringLiteral("check"), 26, LK::green(), 2);
    QVERIFY(glyph);
    QImage expected(52, 52, QImage::Format_ARGB32_Premultiplied);
    // The glyph's edges are partly transparent, so the expected image needs the disc colour
    // beneath them to blend to the same values.
    expected.fill(LK::okCircle());
    {
        QPainter painter(&expected);
        QImage plain = *glyph;
        // With its ratio of 2 the glyph would be drawn at half size. At ratio 1 its pixels are
        // copied one to one.
        plain.setDevicePixelRatio(1);
        painter.drawImage(0, 0, plain);
    }
    int differing = 0;
    // The glyph square starts at 9 points, which is pixel 18 at this ratio. A glyph enlarged from
    // 26 pixels would have softer edges and differ here.
    for (int y = 0; y < 52; ++y)
        for (int x = 0; x < 52; ++x)
            differing +=
                near(image.pixelColor(18 + x, 18 + y), expected.pixelColor(x, y), 3) ? 0 : 1;
    QCOMPARE(differing, 0);
}

void TestStateIcon::stateRepaints()
{
    Counted<LKStateIcon> icon;
    QVERIFY(showSettled(icon, QSize(44, 44)));
    // The icon starts as ok, so both assignments are real changes of state.
    icon.setState(LKStateIcon::State::working);
    QVERIFY(repaints(icon));
    icon.setState(LKStateIcon::State::error);
    QVERIFY(repaints(icon));
}

void TestStateIcon::accessibility_data()
{
    QTest::addColumn<LKStateIcon::State>("state");
    QTest::addColumn<QString>("name");
    QTest::newRow("ok") << LKStateIcon::State::ok << QStringLiteral("Gotowe");
    QTest::newRow("working") << LKStateIcon::State::working << QStringLiteral("W toku");
    QTest::newRow("error") << LKStateIcon::State::error << QStringLiteral("Błąd");
}

void TestStateIcon::accessibility()
{
    QFETCH(LKStateIcon::State, state);
    QFETCH(QString, name);

    LKStateIcon icon;
    icon.setState(state);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&icon);
    QVERIFY(iface);
    // Announced as an image. The state reaches a screen reader through the name, since colour and
    // shape cannot.
    QCOMPARE(iface->role(), QAccessible::Graphic);
    QCOMPARE(iface->text(QAccessible::Name), name);
}

QTEST_MAIN(TestStateIcon)
#include "tst_stateicon.moc"
