/*
 * Builds LKLayout windows in memory and checks them twice over: by the frames, flags and palettes
 * they report, and by the pixels they paint when grabbed without being shown. Coordinates are
 * written for the full-size window of 980 by 736, and the scaling tests derive the smaller frames
 * from those. For the drawing test, sampleView makes two equal views, one layout shows each, and
 * meanDifference judges the two pictures. Each test builds its own layouts, so the application
 * palette is the only state a test changes for the others, and it has to be put back.
 */
#include "ui/backdrop.h"
#include "ui/button.h"
#include "ui/changelogview.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/menubutton.h"
#include "ui/pathfield.h"
#include "ui/row.h"
#include "ui/segments.h"
#include "ui/stateicon.h"
#include "ui/switch.h"
#include "ui/versionpanel.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QtTest>

namespace {

// The largest difference in a single channel, with alpha left out. White against (230, 237, 242)
// gives 25, from red, so a limit bounds every channel at once.
int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// Built from width and height, because QRect::right() is one less than x + width while
// QRectF::right() is the sum itself.
QRectF toF(const QRect& r)
{
    return QRectF(r.x(), r.y(), r.width(), r.height());
}

// One of the window's views with content, by name, and the frame it is placed in.
std::pair<QWidget*, QRect> sampleView(const QString& kind)
{
    // Each branch makes a new view without a parent. The caller has to place it in a layout, which
    // gives it the parent that deletes it. Calling again with the same kind gives a second, equal
    // view.
    if (kind == QLatin1String("button"))
        return {new LKButton(QStringLiteral("Sprawdź aktualizacje"), LKButton::Kind::primary,
                             QStringLiteral("refresh"), 13),
                QRect(771, 457, 170, 38)};
    if (kind == QLatin1String("switch"))
        return {new LKSwitch, QRect(462, 242, 46, 26)};
    if (kind == QLatin1String("segments")) {
        auto* bar = new LKSegments;
        bar->setFraction(0.6);
        return {bar, QRect(38, 684, 903, 22)};
    }
    if (kind == QLatin1String("versionPanel")) {
        auto* panel = new LKVersionPanel;
        panel->setLeftValue(QStringLiteral("2026-10-12 14:32"));
        panel->setRightNote(QStringLiteral("268 MB"));
        return {panel, QRect(450, 148, 485, 78)};
    }
    if (kind == QLatin1String("label")) {
        // These 48 characters are shown whole at a width of 480 in labelDefaults. The frame here
        // is 200 wide, so the cut text is what gets compared at both scales.
        auto* label =
            new LKLabel(QStringLiteral("Sprawdź aktualizacje i zarządzaj instalacją gry."));
        label->setFont(LK::font(14));
        return {label, QRect(450, 118, 200, 22)};
    }
    if (kind == QLatin1String("wrappedLabel")) {
        // Far too long for one line of 262, so the picture also depends on where the lines break.
        auto* label = new LKLabel(QStringLiteral("Łączę się z serwerem gry, to potrwa chwilę — "
                                                 "sprawdzam też, czy pliki są całe."));
        label->setFont(LK::mono(12));
        label->setWordWrap(true);
        return {label, QRect(502, 472, 262, 34)};
    }
    if (kind == QLatin1String("pathField")) {
        auto* field = new LKPathField;
        field->setText(QStringLiteral("/home/gracz/.local/share/Boiskor/gra/wersja-stabilna"));
        return {field, QRect(450, 308, 385, 32)};
    }
    if (kind == QLatin1String("row"))
        return {new LKRow, QRect(450, 236, 485, 38)};
    if (kind == QLatin1String("stateIcon"))
        return {new LKStateIcon, QRect(444, 454, 44, 44)};
    if (kind == QLatin1String("menuButton"))
        return {new LKMenuButton, QRect(923, 22, 36, 36)};
    // Reached by every kind not named above. "changelog" arrives this way, and so would a misspelt
    // kind, without any error.
    auto* changes = new LKChangelogView;
    changes->setEntry(LKChangelogView::Entry{
        QStringLiteral("2026-10-18"),
        QStringLiteral("Nowe grafiki"),
        {QStringLiteral("Po golu słychać teraz komentarz, wykrzyczany z echem jak na stadionie "
                        "pełnym kibiców, którzy śpiewają do końca meczu.")},
        {}});
    return {changes, QRect(44, 536, 891, 90)};
}

// The average difference of the channels of two images of one size, 0 to 255, seen a quarter
// as sharp: text hinted at its small size and text made smaller agree there, a drawing out
// of place does not.
double meanDifference(const QImage& sharpA, const QImage& sharpB)
{
    // For the button drawn at 0.75, 128 by 28 becomes 32 by 7. The lower bound of one pixel keeps
    // a very small image from scaling to nothing and the division at the end from being by zero.
    const QSize coarse = (sharpA.size() / 4).expandedTo(QSize(1, 1));
    const QImage a = sharpA.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Scaled to the size taken from the first image, whatever its own proportions, so the loops
    // below can index both with one pair of coordinates.
    const QImage b = sharpB.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                   std::abs(p.blue() - q.blue());
        }
    // Averaged over three channels and all pixels: white against black in one pixel of ten gives
    // 25.5. A small fault in a large view therefore weighs little.
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

// Qt Test runs the private slots in the order declared. There is no init or cleanup here, so a
// test has to leave the application as it found it.
class TestLayout : public QObject
{
    Q_OBJECT

private slots:
    void windowIsFixedAndLight();
    void cardsAndBackdrop();
    void webSiteLink();
    void placeAndInInfo();
    void labelDefaults();
    void labelStyled();
    void staysLightUnderADarkDesktop();
    void rendersTheCards();
    void scalesEveryFrame();
    // Tied to drawsAtScale by the suffix _data alone, so the two have to be renamed together.
    void drawsAtScale_data();
    void drawsAtScale();
};

void TestLayout::windowIsFixedAndLight()
{
    LKLayout layout(QStringLiteral("Boiskor Launcher"), QStringLiteral("Mascot"));
    QWidget* window = layout.window();
    QVERIFY(window->isWindow());
    QVERIFY(!window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Boiskor Launcher"));
    QCOMPARE(window->size(), QSize(980, 736));
    QCOMPARE(window->minimumSize(), QSize(980, 736));
    QCOMPARE(window->maximumSize(), QSize(980, 736));
    const Qt::WindowFlags flags = window->windowFlags();
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(window->palette().color(QPalette::Window), QColor(Qt::white));

    // QWidget holds a requested size between its minimum and maximum. Both are 980 by 736, so the
    // request changes nothing.
    window->resize(1200, 900);
    QCOMPARE(window->size(), QSize(980, 736));
    QCOMPARE(layout.root()->parentWidget(), window);
    QCOMPARE(layout.root()->geometry(), QRect(0, 0, 980, 736));
}

void TestLayout::cardsAndBackdrop()
{
    // The cards stack downwards without touching: 430 against 440, 512 against 524, 634 against
    // 644. A change to one height has to keep these gaps.
    QCOMPARE(LKLayout::infoCard, QRect(426, 72, 533, 358));
    QCOMPARE(LKLayout::statusCard, QRect(426, 440, 533, 72));
    QCOMPARE(LKLayout::changelogCard, QRect(20, 524, 939, 110));
    QCOMPARE(LKLayout::progressCard, QRect(20, 644, 939, 76));
    // Every card ends 21 points from the right edge.
    for (const QRect& card : {LKLayout::infoCard, LKLayout::statusCard, LKLayout::changelogCard,
                              LKLayout::progressCard})
        QCOMPARE(card.x() + card.width(), 959);

    LKLayout layout(QStringLiteral("T"), QStringLiteral("Other"));
    QCOMPARE(layout.root()->mascotName(), QStringLiteral("Other"));
    // The order counts, since lists compare element by element.
    const QList<QRectF> expected{toF(LKLayout::infoCard), toF(LKLayout::statusCard),
                                 toF(LKLayout::changelogCard), toF(LKLayout::progressCard)};
    QCOMPARE(layout.root()->cards(), expected);
}

void TestLayout::webSiteLink()
{
    const QUrl site(QStringLiteral("https://127.0.0.1:8443"));
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"), site);
    // Direct children are listed from the bottom of the stack up. The link comes first, so views
    // placed later lie above it.
    const auto children = layout.root()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QVERIFY(!children.isEmpty());
    auto* link = qobject_cast<LKLink*>(children.first());
    QVERIFY(link);
    QCOMPARE(link, layout.link());
    QCOMPARE(link->text(), QStringLiteral("Strona gry"));
    QCOMPARE(link->geometry(), QRect(855, 534, 80, 20));
    // The right edge is 24 points inside the cards' edge at 959.
    QCOMPARE(link->geometry().x() + link->width(), 935);
    QCOMPARE(link->alignment(), Qt::AlignRight);
    QCOMPARE(link->url(), site);

    QList<QUrl> opened;
    // Records the address in place of opening it. The list must then hold exactly one entry, so a
    // click reported twice fails as well.
    link->setOpener([&](const QUrl& url) { opened << url; });
    link->click();
    QCOMPARE(opened, QList<QUrl>{site});

    LKLayout plain(QStringLiteral("T"), QStringLiteral("Mascot"));
    QCOMPARE(plain.link()->url(), LKLink::defaultURL());
    QVERIFY(plain.link()->url().isValid());
    QCOMPARE(plain.link()->url().scheme(), QStringLiteral("https"));
}

void TestLayout::placeAndInInfo()
{
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"));
    auto* first = new QWidget;
    auto* second = new QLabel;
    QCOMPARE(layout.place(first, 444, 454, 44, 44), first);
    // inInfo counts from the info card's corner at (426, 72), place from the root's. Both hand
    // back the view with its own type, so no cast is needed here.
    QLabel* placed = layout.inInfo(second, 0, 0, 100, 30);
    QCOMPARE(placed, second);
    QCOMPARE(first->parentWidget(), layout.root());
    QCOMPARE(first->geometry(), QRect(444, 454, 44, 44));
    QCOMPARE(second->geometry(), QRect(426, 72, 100, 30));
    QCOMPARE(layout.inInfo(new QWidget, 24, 284, 340, 50)->geometry(), QRect(450, 356, 340, 50));
    // Later views lie above earlier ones.
    auto* over = layout.place(new QWidget, 430, 60, 40, 40);
    const auto children = layout.root()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(children.last(), over);
    // The point (450, 80) lies in both the second view and this one, so the answer shows which is
    // on top.
    QCOMPARE(layout.root()->childAt(450, 80), over);
    QVERIFY(children.indexOf(first) < children.indexOf(second));
    // A widget given a new parent stays hidden until it is shown. isVisible() would be false here
    // in any case, as the window is not shown; isHidden() tells whether the view will appear with
    // it.
    QVERIFY(!first->isHidden());
}

void TestLayout::labelDefaults()
{
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"));
    const QString text = QStringLiteral("Sprawdź aktualizacje i zarządzaj instalacją gry.");
    LKLabel* label = layout.label(text, 450, 118, 480, 22);
    QCOMPARE(label->parentWidget(), layout.root());
    QCOMPARE(label->geometry(), QRect(450, 118, 480, 22));
    QCOMPARE(label->text(), text);
    QCOMPARE(label->font().pixelSize(), 14);
    QCOMPARE(label->font().weight(), QFont::Normal);
    QCOMPARE(label->palette().color(QPalette::WindowText), LK::muted());
    QCOMPARE(label->shownText(), text);
    QVERIFY(!label->wordWrap());
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::StaticText);
    QCOMPARE(face->text(QAccessible::Name), text);

    // Too long: cut at the end with an ellipsis, within the frame.
    LKLabel* narrow = layout.label(text, 450, 118, 120, 22);
    const QString shown = narrow->shownText();
    QVERIFY(shown.endsWith(QChar(0x2026)));
    // Without its last character, the ellipsis, the shown text has to be an unchanged beginning of
    // the full one.
    QVERIFY(text.startsWith(shown.chopped(1)));
    // Measured in the font used for drawing, which need not be the one set on the label.
    QVERIFY(QFontMetricsF(narrow->shownFont()).horizontalAdvance(shown) <= 120);

    QImage image(narrow->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it is filled before anything is drawn or measured.
    image.fill(Qt::white);
    narrow->render(&image);
    // Columns are visited left to right, so the last hit is the rightmost. The limit of 60 passes
    // over the faint edges of letters.
    int rightmost = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (distance(image.pixelColor(x, y), Qt::white) > 60)
                rightmost = x;
    // The ink has to get beyond 90 of the 120 columns: text cut much too early fails, and so does
    // an empty drawing, which leaves -1.
    QVERIFY(rightmost > 90);
    QVERIFY(rightmost < 120);
}

void TestLayout::labelStyled()
{
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"));
    LKLabel* title = layout.label(QStringLiteral("Informacje o grze"), 450, 86, 400, 28, 21,
                                  LK::Weight::semibold, LK::ink());
    QCOMPARE(title->font().pixelSize(), 21);
    QCOMPARE(title->font().weight(), QFont::DemiBold);
    QCOMPARE(title->palette().color(QPalette::WindowText), LK::ink());

    QImage image(title->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    title->render(&image);
    // Edge pixels of letters are blends with white, so only the darkest pixel can show the true
    // text colour. A blank drawing stays at 255 and fails.
    int darkest = 255;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            darkest = std::min(darkest, image.pixelColor(x, y).lightness());
    QVERIFY(darkest < LK::ink().lightness() + 10);
}

void TestLayout::staysLightUnderADarkDesktop()
{
    // The palette belongs to the whole application, and later tests build windows in the same
    // process.
    const QPalette original = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    // Set before the layout is built, so that its constructor meets the dark colours. The block
    // below ends the layout's life before the palette changes back.
    QApplication::setPalette(dark);
    {
        LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"));
        QCOMPARE(layout.window()->palette().color(QPalette::Window), QColor(Qt::white));
        QCOMPARE(layout.window()->palette().color(QPalette::Base), QColor(Qt::white));
        QCOMPARE(layout.window()->palette().color(QPalette::WindowText), LK::ink());
        LKLabel* label = layout.label(QStringLiteral("x"), 0, 0, 10, 10);
        QCOMPARE(label->palette().color(QPalette::WindowText), LK::muted());
        const QImage image = layout.window()->grab().toImage();
        QCOMPARE(image.pixelColor(690, 250), QColor(Qt::white)); // inside the info card
    }
    QApplication::setPalette(original);
}

void TestLayout::rendersTheCards()
{
    LKLayout layout(QStringLiteral("Boiskor Launcher"), QStringLiteral("Mascot"));
    const QImage image = layout.window()->grab().toImage();
    // Holds at a device pixel ratio of 1, which the pixel coordinates below rely on too.
    QCOMPARE(image.size(), QSize(980, 736));
    for (const QRect& card : {LKLayout::infoCard, LKLayout::statusCard, LKLayout::changelogCard,
                              LKLayout::progressCard}) {
        QCOMPARE(image.pixelColor(card.center()), QColor(Qt::white));
        // The card's outermost column, halfway down and so away from the corners, carries the
        // border colour.
        QVERIFY(distance(image.pixelColor(card.x(), card.center().y()), LK::rgb(0xE6EDF2)) <= 2);
    }
    // The link's green text, right-aligned in its frame.
    int greenRight = -1, greenLeft = 980;
    // The scan covers the link's frame, columns 855 to 934. With no green found, greenRight stays
    // -1 and fails below.
    for (int y = 534; y < 554; ++y)
        for (int x = 855; x < 935; ++x)
            if (distance(image.pixelColor(x, y), LK::green()) <= 40) {
                greenRight = std::max(greenRight, x);
                greenLeft = std::min(greenLeft, x);
            }
    QVERIFY2(greenRight >= 930, qPrintable(QString::number(greenRight)));
    // The text starts clear of the frame's left edge, which together with the reach to 930 tells
    // right alignment from left.
    QVERIFY(greenLeft > 858);
    // The mascot shows left of the cards.
    int coloured = 0;
    // Every fourth pixel both ways, 108 rows of 100 samples, stopping short of the cards at x 426
    // and y 524. White, greys and pale tints fall below the saturation limit; 500 hits stand for
    // about 8000 pixels.
    for (int y = 70; y < 500; y += 4)
        for (int x = 8; x < 408; x += 4)
            if (image.pixelColor(x, y).hsvSaturation() > 80)
                ++coloured;
    QVERIFY(coloured > 500);
}

void TestLayout::scalesEveryFrame()
{
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"));
    // Placed before the scale is set, so setViewScale has to move a view that is already there.
    auto* before = layout.place(new QWidget, 426, 440, 533, 72);
    layout.setViewScale(0.5);
    QCOMPARE(layout.viewScale(), 0.5);
    QCOMPARE(LK::viewScale(before), 0.5);
    QCOMPARE(layout.window()->size(), QSize(490, 368));
    QCOMPARE(layout.window()->maximumSize(), QSize(490, 368));
    QCOMPARE(layout.root()->geometry(), QRect(0, 0, 490, 368));
    // The right edge, 959 * 0.5 = 479.5, rounds to 480, and 480 - 213 leaves a width of 267.
    QCOMPARE(before->geometry(), QRect(213, 220, 267, 36));
    QCOMPARE(layout.link()->geometry(), QRect(428, 267, 40, 10));
    // Placed after the scale, and placed again: always the full-size frame, scaled.
    auto* after = layout.inInfo(new QWidget, 24, 284, 340, 50);
    QCOMPARE(after->geometry(), QRect(225, 178, 170, 25));
    // The new frame replaces the remembered one and is given at full size even though the layout
    // is at half.
    layout.place(before, 20, 644, 939, 76);
    QCOMPARE(before->geometry(), QRect(10, 322, 470, 38));
    // Edges are rounded, not sizes: frames that touch at full size still touch.
    auto* left = layout.place(new QWidget, 0, 0, 33, 10);
    auto* right = layout.place(new QWidget, 33, 0, 33, 10);
    layout.setViewScale(0.7);
    // The edges 0, 33 and 66 become 0, 23.1 and 46.2, rounded to 0, 23 and 46. QRect::right() is
    // the last column, 22, hence the + 1.
    QCOMPARE(left->geometry().right() + 1, right->geometry().left());
    // viewRect works back from the real, rounded width: 23 / 0.7 is about 32.86, not the 33 first
    // given.
    QCOMPARE(QRectF(LK::viewRect(right)).width(), right->width() / 0.7);

    // Back at full size every frame is the one given.
    layout.setViewScale(1);
    // Frames have to be kept unscaled for this to hold. Worked back from the half-size geometry,
    // the width of 470 would give 940 instead of 939.
    QCOMPARE(layout.window()->size(), QSize(980, 736));
    QCOMPARE(before->geometry(), QRect(20, 644, 939, 76));
    QCOMPARE(after->geometry(), QRect(450, 356, 340, 50));
    QCOMPARE(LK::viewScale(after), 1.0);
}

void TestLayout::drawsAtScale_data()
{
    QTest::addColumn<QString>("kind");
    // The names have to match those sampleView tests for. Each is also its row's name, so a
    // failure says which view it was.
    for (const char* kind :
         {"button", "switch", "segments", "versionPanel", "label", "wrappedLabel", "pathField",
          "row", "stateIcon", "changelog", "menuButton"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// Each view drawn at half scale is its full-size drawing made smaller: nothing cut, nothing
// drawn at full size into the smaller frame, text shrunk and elided as at full size.
void TestLayout::drawsAtScale()
{
    QFETCH(QString, kind);
    // At this scale many edges fall between pixels, so rounding takes part: the button's 771 and
    // 941 become 578.25 and 705.75, drawn from 578 to 706.
    constexpr qreal scale = 0.75;
    LKLayout full(QStringLiteral("T"), QStringLiteral("Mascot"));
    const auto [big, frame] = sampleView(kind);
    full.place(big, frame.x(), frame.y(), frame.width(), frame.height());
    LKLayout half(QStringLiteral("T"), QStringLiteral("Mascot"));
    // A view can have only one parent, so the second layout needs a view of its own. The frame is
    // the same for the same kind and is not taken again.
    QWidget* small = sampleView(kind).first;
    half.place(small, frame.x(), frame.y(), frame.width(), frame.height());
    // Set after placing, so the view first gets its full-size frame and then has to adapt its
    // drawing and text.
    half.setViewScale(scale);

    // Grabbed from the root, not from the view, so both pictures include the backdrop and card
    // behind it.
    const QImage fullImage = full.root()->grab(frame).toImage();
    const QImage halfImage = half.root()->grab(small->geometry()).toImage();
    // Rounded edges mean the size is not exactly 0.75 of the frame, so the drawn image's own size
    // is the target: 170 by 38 becomes 128 by 28.
    const QImage expected =
        fullImage.scaled(halfImage.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(halfImage.format());
    const double difference = meanDifference(expected, halfImage);
    // The pictures have to be saved before the check below, which leaves the function when it
    // fails. Both lines use the same limit of 6 and have to change together.
    if (difference >= 6) {
        expected.save(QDir::temp().filePath(QStringLiteral("lk-expected-%1.png").arg(kind)));
        halfImage.save(QDir::temp().filePath(QStringLiteral("lk-drawn-%1.png").arg(kind)));
    }
    QVERIFY2(difference < 6, qPrintable(QStringLiteral("%1 drawn at %2 of %3 differs by %4 "
                                                       "from its full-size drawing made smaller "
                                                       "(both saved in the temporary folder)")
                                            .arg(kind)
                                            .arg(scale)
                                            .arg(QDebug::toString(frame))
                                            .arg(difference)));
    // Blurred pictures could agree although the text was cut at another letter, so labels must
    // also show the same characters. For other views the cast gives null and the check is skipped.
    if (auto* label = qobject_cast<LKLabel*>(small))
        QCOMPARE(label->shownText(), qobject_cast<LKLabel*>(big)->shownText());
}

// Supplies main() with the QApplication that widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
