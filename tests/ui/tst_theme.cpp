/*
 * Tests the LK theme functions: colours, tinted icons, artwork lookup and fonts. Slots ending in
 * _data fill a table, and the slot of the same name runs once per row, fetching its cells by
 * column name. Expected values are mostly worked out by hand, so a changed constant in the theme
 * shows up here. The font tests ask both which family was requested and which face Qt resolved,
 * since a font that failed to load would differ only in the second.
 */
#include "ui/theme.h"
#include "uitest.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Half a step of an 8-bit channel is about 0.00196, so the default tolerance accepts rounding to
// the nearest of 255 steps but not a full step of 0.0039. An alpha of 0.12 stored as 31 / 255 =
// 0.1216 still passes.
bool near(qreal a, qreal b, qreal tolerance = 0.002)
{
    return std::abs(a - b) <= tolerance;
}

// Application fonts carrying the family, over the ids handed out so far.
int registrations(const QString& family)
{
    int count = 0;
    // Qt gives an empty list for an id that was not handed out, so probing past the last one is
    // harmless. Fonts with an id of 64 or more would not be counted.
    for (int id = 0; id < 64; ++id)
        if (QFontDatabase::applicationFontFamilies(id).contains(family))
            ++count;
    return count;
}

} // namespace

// QtTest runs the slots in the order declared here, not in that of their definitions. They share
// one process, so fonts registered or environment variables left set by one slot are seen by the
// next.
class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    void rgb_data();
    void rgb();
    void palette_data();
    void palette();
    void segmentColor_data();
    void segmentColor();
    void symbolTintsTheShape_data();
    void symbolTintsTheShape();
    void symbolForUnknownName();
    void symbolWithTranslucentColourKeepsIconShare();
    void imageLookupOrder();
    void fontWeights_data();
    void fontWeights();
    void monoRegistersOnce();
    void monoFallsBackToSystemFixedFont();
    void fallbackHasNoFakeSemibold();
    void fitted_data();
    void fitted();
};

void TestTheme::rgb_data()
{
    QTest::addColumn<quint32>("value");
    QTest::addColumn<qreal>("alpha");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("green") << quint32(0x018544) << 1.0 << QColor(1, 133, 68);
    QTest::newRow("top byte ignored") << quint32(0xFF018544) << 1.0 << QColor(1, 133, 68);
    QTest::newRow("other top byte") << quint32(0x7A081028) << 1.0 << QColor(8, 16, 40);
    // 0.12 × 255 = 30.6, which rounds to 31. The test compares alpha with the alpha column and
    // takes only red, green and blue from this colour.
    QTest::newRow("alpha kept") << quint32(0x4D8099) << 0.12 << QColor(0x4D, 0x80, 0x99, 31);
    QTest::newRow("white") << quint32(0xFFFFFF) << 1.0 << QColor(255, 255, 255);
}

void TestTheme::rgb()
{
    QFETCH(quint32, value);
    QFETCH(qreal, alpha);
    QFETCH(QColor, expected);
    const QColor c = LK::rgb(value, alpha);
    QVERIFY(near(c.redF(), expected.red() / 255.0));
    QVERIFY(near(c.greenF(), expected.green() / 255.0));
    QVERIFY(near(c.blueF(), expected.blue() / 255.0));
    QVERIFY(near(c.alphaF(), alpha));
    // Without a second argument the colour is opaque. The literal is a float because QCOMPARE
    // wants both sides to have the same type.
    QCOMPARE(LK::rgb(value).alphaF(), 1.0f);
}

void TestTheme::palette_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("expected");
    QTest::newRow("green") << LK::green() << "#018544";
    QTest::newRow("ink") << LK::ink() << "#081028";
    QTest::newRow("muted") << LK::muted() << "#606b87";
    QTest::newRow("note") << LK::note() << "#556679";
    QTest::newRow("tile") << LK::tile() << "#f2f8fd";
    QTest::newRow("field") << LK::field() << "#eef0f2";
    QTest::newRow("soft") << LK::soft() << "#ebf2fb";
    QTest::newRow("okCircle") << LK::okCircle() << "#d5f9d2";
    QTest::newRow("errorCircle") << LK::errorCircle() << "#fce3e0";
    QTest::newRow("errorMark") << LK::errorMark() << "#c0392b";
}

void TestTheme::palette()
{
    QFETCH(QColor, colour);
    QFETCH(QString, expected);
    // name() gives #rrggbb without alpha, so opacity needs the check of its own below.
    QCOMPARE(colour.name(), expected);
    QCOMPARE(colour.alphaF(), 1.0f);
    // Created once and shared.
    QCOMPARE(&LK::green(), &LK::green());
    QCOMPARE(LK::size(), QSizeF(980, 736));
}

void TestTheme::segmentColor_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("of");
    QTest::addColumn<bool>("active");
    QTest::addColumn<qreal>("red");
    QTest::addColumn<qreal>("green");
    QTest::addColumn<qreal>("blue");
    QTest::newRow("first active") << 0 << 32 << true << 0.85 << 0.17 << 0.17;
    // The last segment has hue 0.34, and 0.34 × 6 = 2.04 puts it in sector 2 with f = 0.04. Red is
    // 0.85 × (1 - 0.8) = 0.17 and blue is 0.85 × (1 - 0.8 × 0.96) = 0.1972.
    QTest::newRow("last active") << 31 << 32 << true << 0.17 << 0.85 << 0.1972;
    // Inactive segments keep the hue but use saturation 0.12 and value 0.97, so the low channels
    // are 0.97 × 0.88 = 0.8536.
    QTest::newRow("first inactive") << 0 << 32 << false << 0.97 << 0.8536 << 0.8536;
    QTest::newRow("last inactive") << 31 << 32 << false << 0.8536 << 0.97 << 0.857;
    // hue 15 / 31 × 0.34 = 0.16452: sector 0, f = 0.98710
    QTest::newRow("middle") << 15 << 32 << true << 0.85 << 0.85 * (1 - 0.8 * (1 - 0.98710)) << 0.17;
    // The position is index / (of - 1), which would be 0 / 0 for a single segment. The divisor
    // must not drop below 1, and the lone segment then comes out red.
    QTest::newRow("count 1 divides by 1") << 0 << 1 << true << 0.85 << 0.17 << 0.17;
    QTest::newRow("count 2, last is green") << 1 << 2 << true << 0.17 << 0.85 << 0.1972;
    QTest::newRow("count 2, first is red") << 0 << 2 << true << 0.85 << 0.17 << 0.17;
}

void TestTheme::segmentColor()
{
    QFETCH(int, index);
    QFETCH(int, of);
    QFETCH(bool, active);
    QFETCH(qreal, red);
    QFETCH(qreal, green);
    QFETCH(qreal, blue);
    const QColor c = LK::segmentColor(index, of, active);
    QVERIFY2(
        near(c.redF(), red) && near(c.greenF(), green) && near(c.blueF(), blue),
        qPrintable(QStringLiteral("got %1 %2 %3").arg(c.redF()).arg(c.greenF()).arg(c.blueF())));
    QCOMPARE(c.alphaF(), 1.0f);
    // Read back from the colour, saturation is (max - min) / max: 0.68 / 0.85 = 0.8 for the first
    // active segment. This holds for every hue, so it checks the rows independently of the channel
    // values.
    QVERIFY(near(c.hsvSaturationF(), active ? 0.8 : 0.12, 0.003));
    QVERIFY(near(c.valueF(), active ? 0.85 : 0.97, 0.003));
}

void TestTheme::symbolTintsTheShape_data()
{
    QTest::addColumn<qreal>("size");
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("28 pt at 1x") << 28.0 << 1.0;
    QTest::newRow("26 pt at 2x") << 26.0 << 2.0;
    QTest::newRow("21 pt at 1.5x") << 21.0 << 1.5;
}

void TestTheme::symbolTintsTheShape()
{
    QFETCH(qreal, size);
    QFETCH(qreal, ratio);
    const auto icon = LK::symbol(QStringLiteral("play_arrow"), size, LK::green(), ratio);
    QVERIFY(icon);
    // The image is measured in device pixels and rounded up, so a fractional size is not cut off:
    // 21 × 1.5 = 31.5 gives 32, and 26 × 2 gives 52.
    const int side = int(std::ceil(size * ratio));
    QCOMPARE(icon->size(), QSize(side, side));
    QCOMPARE(icon->devicePixelRatio(), ratio);
    // The triangle covers the middle; the corners are empty.
    const QColor inside = icon->pixelColor(side / 2, side / 2);
    QCOMPARE(inside.alpha(), 255);
    QCOMPARE(inside.rgb(), LK::green().rgb());
    QCOMPARE(icon->pixelColor(1, 1).alpha(), 0);
    QCOMPARE(icon->pixelColor(side - 2, side - 2).alpha(), 0);
    // Every covered pixel carries the tint, whatever its coverage.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Fainter pixels are skipped because a premultiplied image keeps too few levels at low
            // alpha to give the colour back within 2.
            const QColor c = icon->pixelColor(x, y);
            if (c.alpha() > 64)
                QVERIFY(std::abs(c.green() - LK::green().green()) <= 2 && c.red() <= 3);
        }
}

void TestTheme::symbolForUnknownName()
{
    // An unknown or empty name must give an empty result, not a blank image, so that a caller can
    // test for it.
    QVERIFY(!LK::symbol(QStringLiteral("no_such_icon"), 20, LK::green()));
    QVERIFY(!LK::symbol(QString(), 20, LK::green()));
    for (const char* name : {"play_arrow", "file_download", "refresh", "check", "sync", "error"})
        QVERIFY2(LK::symbol(QLatin1String(name), 20, LK::ink()), name);
}

void TestTheme::symbolWithTranslucentColourKeepsIconShare()
{
    // Source-atop over a black icon: colour × 0.45 + black × 0.55, fully covered.
    QColor tint = Qt::white;
    // White at 0.45 over black gives 0.45 × 255 = 114.75, so red is expected near 115 while alpha
    // stays 255. Replacing the icon's colour instead of blending over it would leave alpha at 115.
    tint.setAlphaF(0.45f);
    const auto icon = LK::symbol(QStringLiteral("play_arrow"), 40, tint);
    QVERIFY(icon);
    const QColor c = icon->pixelColor(20, 20);
    QCOMPARE(c.alpha(), 255);
    QVERIFY2(std::abs(c.red() - 115) <= 2, qPrintable(QString::number(c.red())));
    QCOMPARE(icon->pixelColor(1, 1).alpha(), 0);
}

void TestTheme::imageLookupOrder()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The variable must be set before the lookups below, and it is cleared at the end so that
    // later slots do not search the temporary folder.
    qputenv("LK_RESOURCE_DIR", folder.path().toUtf8());
    QCOMPARE(LK::resourceFolder(), folder.path());

    uitest::writePng(folder.filePath("Mascot.png"), QSize(10, 10), Qt::red);
    uitest::writePng(folder.filePath("Loose.png"), QSize(30, 20), Qt::blue);
    // This file exists but cannot be decoded, which must count as no image. Closing it flushes the
    // bytes before the lookup reads them.
    QFile broken(folder.filePath("Broken.png"));
    QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("not an image") > 0);
    broken.close();

    // The embedded artwork wins over a file of the same name.
    const auto mascot = LK::image(QStringLiteral("Mascot"));
    QVERIFY(mascot);
    // The file in the folder is 10 × 10, so any other size shows that the embedded image was used.
    QVERIFY(mascot->size() != QSize(10, 10));
    QVERIFY(LK::image(QStringLiteral("Mascot"), QSize(200, 215)));
    QCOMPARE(LK::image(QStringLiteral("Mascot"), QSize(200, 215))->size(), QSize(200, 215));
    QCOMPARE(LK::imageSize(QStringLiteral("Mascot")), std::optional<QSizeF>(mascot->size()));
    QVERIFY(LK::image(QStringLiteral("Title")));

    // Then the PNG beside the program.
    const auto loose = LK::image(QStringLiteral("Loose"));
    QVERIFY(loose);
    QCOMPARE(loose->size(), QSize(30, 20));
    QCOMPARE(loose->pixelColor(5, 5), QColor(Qt::blue));
    QCOMPARE(LK::imageSize(QStringLiteral("Loose")), std::optional<QSizeF>(QSizeF(30, 20)));

    QVERIFY(!LK::image(QStringLiteral("Broken")));
    QVERIFY(!LK::image(QStringLiteral("Nothing")));
    QVERIFY(!LK::imageSize(QStringLiteral("Nothing")));
    QVERIFY(!LK::image(QString()));
    qunsetenv("LK_RESOURCE_DIR");
}

void TestTheme::fallbackHasNoFakeSemibold()
{
    // The desktop's font here has no semibold face; drawn bold it would not fit.
    qputenv("LK_NO_INTER", "1");
    const QFont f = LK::font(15, LK::Weight::semibold);
    // Cleared straight after the one call it is meant for, because fitted() runs later and asks
    // for the theme's font again.
    qunsetenv("LK_NO_INTER");
    QVERIFY(!LK::usesInter() || f.family() != QStringLiteral("Inter"));
    // QFontInfo describes the face Qt matched, not the weight requested. Semibold is 600 and bold
    // 700, so a substituted bold face fails here.
    QVERIFY2(QFontInfo(f).weight() < QFont::Bold, qPrintable(QFontInfo(f).styleName()));
}

void TestTheme::fitted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qreal>("slack"); // width given minus the text's natural advance
    QTest::addColumn<bool>("same");   // the font comes back unchanged
    QTest::addColumn<bool>("fits");
    const QString title = QStringLiteral("Serwer nie udostępnia gry dla macOS.");
    QTest::newRow("fits as it is") << title << 0.0 << true << true;
    QTest::newRow("a pixel too long") << title << -1.0 << false << true;
    QTest::newRow("a tenth too long") << title << -30.0 << false << true;
    // Here the limits on size and tracking are reached first, so the font changes and the text
    // still overflows.
    QTest::newRow("far too long") << title << -120.0 << false << false;
}

void TestTheme::fitted()
{
    QFETCH(QString, text);
    QFETCH(qreal, slack);
    QFETCH(bool, same);
    QFETCH(bool, fits);
    const QFont base = LK::font(15, LK::Weight::semibold);
    // The width is taken from the font actually in use, so the rows hold whichever family the
    // theme picked.
    const qreal width = QFontMetricsF(base).horizontalAdvance(text) + slack;
    const QFont f = LK::fitted(base, text, width);
    QCOMPARE(f == base, same);
    QCOMPARE(QFontMetricsF(f).horizontalAdvance(text) <= width, fits);
    // Never squeezed beyond the theme's limits.
    QVERIFY(f.pixelSize() >= base.pixelSize() - LK::maxSizeStep());
    QVERIFY(f.letterSpacing() >= -LK::maxTracking());
    QCOMPARE(f.weight(), base.weight());
}

void TestTheme::fontWeights_data()
{
    QTest::addColumn<LK::Weight>("weight");
    QTest::addColumn<int>("expected");
    QTest::newRow("regular") << LK::Weight::regular << int(QFont::Normal);
    QTest::newRow("medium") << LK::Weight::medium << int(QFont::Medium);
    QTest::newRow("semibold") << LK::Weight::semibold << int(QFont::DemiBold);
}

void TestTheme::fontWeights()
{
    QFETCH(LK::Weight, weight);
    QFETCH(int, expected);
    const QFont f = LK::font(21, weight);
    QCOMPARE(f.pixelSize(), 21);
    QCOMPARE(int(f.weight()), expected);
    // The family is checked only when Inter is embedded in the binary; the weights must be right
    // with any font.
    if (QFile::exists(QStringLiteral(":/fonts/Inter-Regular.otf"))) {
        QCOMPARE(f.family(), QStringLiteral("Inter"));
        QCOMPARE(QFontInfo(f).family(), QStringLiteral("Inter"));
    }
    QCOMPARE(LK::font(13).weight(), QFont::Normal);
}

void TestTheme::monoRegistersOnce()
{
    if (!QFile::exists(QStringLiteral(":/fonts/JetBrainsMono-Regular.ttf")))
        QSKIP("JetBrains Mono was not available when the launcher was built");
    const QString family = QStringLiteral("JetBrains Mono");
    const QFont first = LK::mono(12);
    const QFont second = LK::mono(14);
    // Both calls must share one registration. Registering the file again for the second size would
    // give another id with the same family and a count of 2.
    QCOMPARE(registrations(family), 1);
    QCOMPARE(first.family(), family);
    QCOMPARE(QFontInfo(first).family(), family);
    QCOMPARE(first.pixelSize(), 12);
    QCOMPARE(second.pixelSize(), 14);
    QCOMPARE(first.weight(), QFont::Normal);
    QVERIFY(QFontInfo(first).fixedPitch());
}

void TestTheme::monoFallsBackToSystemFixedFont()
{
    const QFont fallback = LK::monoFrom(QStringLiteral("No Such Mono Family"), 12);
    QCOMPARE(fallback.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    QCOMPARE(fallback.pixelSize(), 12);
    QCOMPARE(fallback.weight(), QFont::Normal);
    // An empty family name takes the same fallback as an unknown one.
    QCOMPARE(LK::monoFrom(QString(), 9).family(), fallback.family());
}

// Supplies main() with the application object that fonts need. The moc output is included after it
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
