/*
 * Draws the button to images and compares them with colours and shapes worked out here, then
 * checks clicks, repaint requests and accessible state on the widget. Expected colours for the
 * disabled state come from laying 45% colours over what is beneath them. The icon and title
 * rectangles come from the button's own layout, and the picture must show ink where that layout
 * says.
 */
#include "ui/button.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <QSignalSpy>
#include <QtTest>

using namespace uitest;

class TestButton : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void fillAndCorners_data();
    void fillAndCorners();
    void titleColourAndCentring_data();
    void titleColourAndCentring();
    void iconBeforeTitle();
    void disabledIconKeepsShareOfItsPixels();
    void missingSymbolDrawsTitleAlone();
    void emptyTitleWithIcon();
    void clicksRefusedWhileDisabled();
    void repaintRequests();
    void accessibility();
};

void TestButton::defaults()
{
    LKButton button;
    QCOMPARE(button.kind(), LKButton::Kind::soft);
    // No symbol is an empty optional, which is distinct from an empty name.
    QVERIFY(!button.symbolName());
    QCOMPARE(button.fontSize(), 14.0);
    QVERIFY(button.isEnabled());
    QCOMPARE(button.title(), QString());

    LKButton play(QStringLiteral("Graj"), LKButton::Kind::primary, QStringLiteral("play_arrow"),
                  20);
    QCOMPARE(play.title(), QStringLiteral("Graj"));
    QCOMPARE(play.kind(), LKButton::Kind::primary);
    QCOMPARE(play.symbolName(), std::optional<QString>(QStringLiteral("play_arrow")));
    QCOMPARE(play.fontSize(), 20.0);
}

void TestButton::fillAndCorners_data()
{
    QTest::addColumn<LKButton::Kind>("kind");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<QPoint>("outside"); // a corner pixel outside the kind's radius
    QTest::addColumn<QPoint>("inside");  // a corner pixel inside it, outside the other's
    QTest::addColumn<qreal>("radius");

    // Radius 14 passes the diagonal at 4.1 points, radius 11 at 3.2.
    QTest::newRow("primary") << LKButton::Kind::primary << true << LK::green() << QPoint(3, 3)
                             << QPoint(6, 6) << 14.0;
    // An arc of radius r crosses the corner's diagonal at r × (1 - 0.707). For 11 that is 3.2:
    // pixel (2, 2) ends at 3 and is pure background, while pixel (4, 4) starts past the arc and is
    // pure fill, so neither is a blended edge pixel.
    QTest::newRow("soft") << LKButton::Kind::soft << true << LK::soft() << QPoint(2, 2)
                          << QPoint(4, 4) << 11.0;
    // Each channel is 0.45 of the fill plus 0.55 of white: 1, 133 and 68 become about 141, 200 and
    // 171.
    QTest::newRow("primary disabled")
        << LKButton::Kind::primary << false << over(LK::rgb(0x018544, 0.45), Qt::white)
        << QPoint(3, 3) << QPoint(6, 6) << 14.0;
    QTest::newRow("soft disabled")
        << LKButton::Kind::soft << false << over(LK::rgb(0xEBF2FB, 0.45), Qt::white) << QPoint(2, 2)
        << QPoint(4, 4) << 11.0;
}

void TestButton::fillAndCorners()
{
    QFETCH(LKButton::Kind, kind);
    QFETCH(bool, enabled);
    QFETCH(QColor, fill);
    QFETCH(QPoint, outside);
    QFETCH(QPoint, inside);
    QFETCH(qreal, radius);

    // Without a title or symbol the picture holds the fill alone, so it can be compared whole.
    LKButton button(QString(), kind);
    button.setEnabled(enabled);
    const QImage image = render(button, QSize(120, 40));

    QVERIFY(near(pixel(image, 60, 20), fill));
    // The fill reaches the very edges, with no margin or outline.
    QVERIFY(near(pixel(image, 60, 0), fill));
    QVERIFY(near(pixel(image, 0, 20), fill));
    // The same radius at each corner.
    for (const QPoint corner : {QPoint(0, 0), QPoint(119, 0), QPoint(0, 39), QPoint(119, 39)}) {
        // Mirrors a point given for the top left into the other corners: (3, 3) becomes (116, 36)
        // at the bottom right.
        const auto at = [&](QPoint p) {
            return pixel(image, corner.x() ? 119 - p.x() : p.x(), corner.y() ? 39 - p.y() : p.y());
        };
        QVERIFY2(near(at(outside), Qt::white), qPrintable(at(outside).name()));
        QVERIFY2(near(at(inside), fill), qPrintable(at(inside).name()));
    }
    // Exactly the rounded rectangle of the kind's radius, pixel for pixel.
    QImage expected(120, 40, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    {
        QPainter painter(&expected);
        // Needed for the comparison: without it the arc's pixels would be either fill or white,
        // not the blends that the button draws.
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, 120, 40), radius, radius);
        painter.fillPath(shape, fill);
    }
    int differing = 0;
    // Differences are counted rather than stopping at the first, so a failure shows how much of
    // the shape is off. One step of rounding per pixel is allowed.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x)
            differing += near(image.pixelColor(x, y), expected.pixelColor(x, y), 1) ? 0 : 1;
    QCOMPARE(differing, 0);
}

void TestButton::titleColourAndCentring_data()
{
    QTest::addColumn<LKButton::Kind>("kind");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QColor>("text");

    // A disabled title is blended twice: the fill over white, then the title over that faded fill.
    // For the primary kind, red is 0.45 × 255 + 0.55 × 141, about 192. Fading the finished button
    // as a whole would leave the white title pure white, so these rows tell the two ways apart.
    const QColor softFaded = over(LK::rgb(0xEBF2FB, 0.45), Qt::white);
    const QColor greenFaded = over(LK::rgb(0x018544, 0.45), Qt::white);
    QTest::newRow("primary") << LKButton::Kind::primary << true << QColor(Qt::white);
    QTest::newRow("soft") << LKButton::Kind::soft << true << LK::ink();
    QTest::newRow("primary disabled")
        << LKButton::Kind::primary << false << over(QColor::fromRgbF(1, 1, 1, 0.45), greenFaded);
    QTest::newRow("soft disabled")
        << LKButton::Kind::soft << false << over(LK::rgb(0x081028, 0.45), softFaded);
}

void TestButton::titleColourAndCentring()
{
    QFETCH(LKButton::Kind, kind);
    QFETCH(bool, enabled);
    QFETCH(QColor, text);

    // Straight upright stems at this size have pixels fully covered by ink, and the word is
    // symmetric, so its ink can be compared with the button's centre.
    LKButton button(QStringLiteral("HIH"), kind, std::nullopt, 20);
    button.setEnabled(enabled);
    const QImage image = render(button, QSize(200, 50));
    // Taken above the letters, so it is the fill as really drawn, whichever kind and state the row
    // has.
    const QColor fill = pixel(image, 100, 3);

    // Solid stem pixels carry exactly the content colour.
    QVERIFY(count(image, image.rect(), nearTo(text, 4)) > 20);
    // The glyphs sit in the middle, horizontally and vertically.
    const QRect ink = bounds(image, image.rect().adjusted(16, 0, -16, 0), awayFrom(fill, 8));
    // The search leaves out 16 pixels at each side, because the white outside the rounded corners
    // would otherwise count as ink and stretch the bounds to the whole button.
    QVERIFY(!ink.isNull());
    QVERIFY2(qAbs(ink.center().x() - 100) <= 3, qPrintable(QString::number(ink.center().x())));
    QVERIFY2(qAbs(ink.center().y() - 25) <= 3, qPrintable(QString::number(ink.center().y())));
}

void TestButton::iconBeforeTitle()
{
    LKButton button(QStringLiteral("Graj"), LKButton::Kind::primary, QStringLiteral("play_arrow"),
                    20);
    const QImage image = render(button, QSize(340, 50));
    // Read after rendering at 340 × 50, so that the rectangles and the picture belong to the same
    // size.
    const LKButton::Geometry g = button.geometry(true);

    // The icon's side is the font size plus 8: 28 here for 20, and 21 for the 13 used in a later
    // test. Centred in 50 rows, it starts at (50 - 28) / 2 = 11.
    QCOMPARE(g.iconRect.size(), QSizeF(28, 28));
    QCOMPARE(g.iconRect.top(), 11.0);
    QVERIFY(qAbs(g.textRect.center().y() - 25) < 0.01);

    // White icon pixels inside the icon square, white title pixels after it, none elsewhere.
    const QRect iconSquare = g.iconRect.toAlignedRect();
    // The wide tolerance takes in the soft edges of glyphs for finding bounds; the narrow one used
    // for counting accepts only solid pixels.
    const auto white = nearTo(Qt::white, 40);
    const QRect iconInk = bounds(image, iconSquare, white);
    QVERIFY(!iconInk.isNull());
    QVERIFY(count(image, iconSquare, nearTo(Qt::white, 4)) > 40);
    const QRect all = bounds(image, image.rect().adjusted(15, 0, -15, 0), white);
    // The leftmost white in the whole button is the icon's own, so nothing is drawn before it.
    QCOMPARE(all.left(), iconInk.left());
    QVERIFY(all.right() > g.textRect.left() + 10);
    // Rounding up and one more pixel allow for the blended edge of the last letter.
    QVERIFY(all.right() <= qCeil(g.textRect.right()) + 1);
    QCOMPARE(count(image, QRect(15, 0, iconSquare.left() - 15, 50), white), 0);
    // The title's ink starts one gap after the icon square, and icon square plus title ink
    // are centred (the ink, not the advance, which carries uneven side bearings).
    const QRect titleInk =
        bounds(image, QRect(iconSquare.right() + 1, 12, 330 - iconSquare.right(), 26), white);
    // The gap is 10 points. The icon's right() is a real edge, left plus width, unlike the
    // last-pixel right() of the integer rectangles.
    QVERIFY2(qAbs(titleInk.left() - (g.iconRect.right() + 10)) <= 1,
             qPrintable(QString::number(titleInk.left())));
    // Adding 1 turns the title's last pixel into its right edge. The middle between that and the
    // icon's left edge must be 170, half of the width.
    QVERIFY2(qAbs((g.iconRect.left() + titleInk.right() + 1) / 2 - 170) <= 1,
             qPrintable(QString::number(titleInk.right())));
}

void TestButton::disabledIconKeepsShareOfItsPixels()
{
    // A white tint at alpha 0.45 over the black glyph leaves an opaque grey.
    LKButton button(QString(), LKButton::Kind::primary, QStringLiteral("play_arrow"), 20);
    button.setEnabled(false);
    const QImage image = render(button, QSize(100, 50));
    const QRect iconSquare = button.geometry(true).iconRect.toAlignedRect();
    // Over black only the tint counts: 255 × 0.45 is about 115 in each channel. The glyph stays
    // opaque, so no green from the fill mixes in.
    QVERIFY(count(image, iconSquare, nearTo(QColor(115, 115, 115), 4)) > 20);
    QCOMPARE(count(image, iconSquare, nearTo(Qt::white, 40)), 0);
}

void TestButton::missingSymbolDrawsTitleAlone()
{
    LKButton plain(QStringLiteral("Otwórz"));
    LKButton missing(QStringLiteral("Otwórz"), LKButton::Kind::soft,
                     QStringLiteral("no_such_icon"));
    // Comparing whole pictures also shows that no room is kept for the absent icon, which would
    // push the title off centre.
    QCOMPARE(render(missing, QSize(92, 32)), render(plain, QSize(92, 32)));
}

void TestButton::emptyTitleWithIcon()
{
    LKButton button(QString(), LKButton::Kind::soft, QStringLiteral("refresh"), 13);
    // Nothing is rendered in this test, so the size that the layout works from is set by hand.
    button.resize(170, 38);
    const QRectF icon = button.geometry(true).iconRect;
    QCOMPARE(icon.size(), QSizeF(21, 21));
    // The gap counts even without a title: 21 + 10 = 31 is centred in 170, so the icon runs from
    // 69.5 to 90.5 and its middle is 80.
    QCOMPARE(icon.center().x(), 85.0 - 5);
}

void TestButton::clicksRefusedWhileDisabled()
{
    LKButton button(QStringLiteral("Anuluj"));
    button.resize(137, 50);
    QSignalSpy clicked(&button, &QAbstractButton::clicked);

    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(60, 25));
    QCOMPARE(clicked.count(), 1);

    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(60, 25));
    // A click from code takes another path than the mouse, and it must be refused too.
    button.click();
    QCOMPARE(clicked.count(), 1);
}

void TestButton::repaintRequests()
{
    Counted<LKButton> button;
    // Set before showing, so the title change below replaces a real title.
    button.setTitle(QStringLiteral("Graj"));
    // The first paints must be over before anything is measured, or they would pass for answers to
    // the setters.
    QVERIFY(showSettled(button, QSize(200, 50)));

    button.setTitle(QStringLiteral("Pobierz i graj"));
    QVERIFY(repaints(button));
    button.setSymbolName(QStringLiteral("file_download"));
    QVERIFY(repaints(button));
    button.setKind(LKButton::Kind::primary);
    QVERIFY(repaints(button));
    button.setEnabled(false);
    QVERIFY(repaints(button));
    // Unlike the setters above, this one requests no repaint, so the picture on screen stays as it
    // was until something else causes one.
    button.setFontSize(20);
    QVERIFY(!repaints(button));
}

void TestButton::accessibility()
{
    LKButton button(QStringLiteral("Sprawdź aktualizacje"), LKButton::Kind::soft,
                    QStringLiteral("refresh"), 13);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&button);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Sprawdź aktualizacje"));
    QVERIFY(!iface->state().disabled);

    // The interface obtained earlier is asked again, so its answers must follow the button rather
    // than be fixed when it was created.
    button.setTitle(QStringLiteral("Pobierz aktualizację"));
    button.setEnabled(false);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Pobierz aktualizację"));
    QVERIFY(iface->state().disabled);
}

QTEST_MAIN(TestButton)
#include "tst_button.moc"
