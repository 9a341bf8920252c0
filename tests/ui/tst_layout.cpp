/*
 * Checks the fixed window frame that the launcher's views are placed in. Each test builds its own
 * LKLayout, then compares geometry, parents, palettes and stacking order with literal numbers, or
 * grabs the window and samples pixels. place(), inInfo() and label() put views under root(), whose
 * list of children also gives the stacking order, so the order of calls matters.
 */
#include "ui/backdrop.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QtTest>

namespace {

// The largest difference in one channel, with alpha left out. From white to the card border E6EDF2
// the differences are 25, 18 and 13, so the result is 25.
int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// Built from width and height, since QRect::right() is one less than x + width: for the info card
// it is 958, while the right edge as a QRectF is 959.
QRectF toF(const QRect& r)
{
    return QRectF(r.x(), r.y(), r.width(), r.height());
}

} // namespace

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
};

void TestLayout::windowIsFixedAndLight()
{
    LKLayout layout(QStringLiteral("Boiskor Launcher"), QStringLiteral("Mascot"));
    QWidget* window = layout.window();
    QVERIFY(window->isWindow());
    // Building the layout must not show the window; that is left to the caller.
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

    // Equal minimum and maximum sizes make Qt clamp this request back to 980 by 736.
    window->resize(1200, 900);
    QCOMPARE(window->size(), QSize(980, 736));
    QCOMPARE(layout.root()->parentWidget(), window);
    QCOMPARE(layout.root()->geometry(), QRect(0, 0, 980, 736));
}

void TestLayout::cardsAndBackdrop()
{
    // Downwards the cards end at 430, 512, 634 and 720, which leaves gaps of 10, 12 and 10 between
    // them and 16 below the last in a window 736 high.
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
    const QList<QRectF> expected{toF(LKLayout::infoCard), toF(LKLayout::statusCard),
                                 toF(LKLayout::changelogCard), toF(LKLayout::progressCard)};
    // Lists are compared in order, so the backdrop has to receive the cards from top to bottom.
    QCOMPARE(layout.root()->cards(), expected);
}

void TestLayout::webSiteLink()
{
    const QUrl site(QStringLiteral("https://127.0.0.1:8443"));
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"), site);
    const auto children = layout.root()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QVERIFY(!children.isEmpty());
    // The link has to be the first direct child, which puts it beneath all views placed later.
    auto* link = qobject_cast<LKLink*>(children.first());
    QVERIFY(link);
    QCOMPARE(link, layout.link());
    QCOMPARE(link->text(), QStringLiteral("Strona gry"));
    QCOMPARE(link->geometry(), QRect(855, 534, 80, 20));
    // The right edge lies 24 inside the changelog card, which ends at 959.
    QCOMPARE(link->geometry().x() + link->width(), 935);
    QCOMPARE(link->alignment(), Qt::AlignRight);
    QCOMPARE(link->url(), site);

    QList<QUrl> opened;
    // Replaces the opener, so the click records the address and no browser starts.
    link->setOpener([&](const QUrl& url) { opened << url; });
    link->click();
    QCOMPARE(opened, QList<QUrl>{site});

    // Without an address the link falls back to its default, of which only validity and scheme are
    // checked here.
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
    // The same pointer comes back, so a view can be created and placed in one expression. The root
    // becomes its parent and with that its owner.
    QCOMPARE(layout.place(first, 444, 454, 44, 44), first);
    // The result can be assigned to a QLabel pointer without a cast, so the type of the view is
    // kept.
    QLabel* placed = layout.inInfo(second, 0, 0, 100, 30);
    QCOMPARE(placed, second);
    QCOMPARE(first->parentWidget(), layout.root());
    QCOMPARE(first->geometry(), QRect(444, 454, 44, 44));
    QCOMPARE(second->geometry(), QRect(426, 72, 100, 30));
    // Coordinates count from the info card's corner at (426, 72): 24 + 426 = 450 and 284 + 72 =
    // 356.
    QCOMPARE(layout.inInfo(new QWidget, 24, 284, 340, 50)->geometry(), QRect(450, 356, 340, 50));
    // Later views lie above earlier ones.
    auto* over = layout.place(new QWidget, 430, 60, 40, 40);
    const auto children = layout.root()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(children.last(), over);
    // The point lies in both the label (from 426, 72) and the newer view (from 430, 60), so the
    // answer depends on which is on top.
    QCOMPARE(layout.root()->childAt(450, 80), over);
    QVERIFY(children.indexOf(first) < children.indexOf(second));
    // A widget given a new parent stays hidden until it is shown. isVisible() would be no use
    // here, because the window itself is not on screen.
    QVERIFY(!first->isHidden());
}

void TestLayout::labelDefaults()
{
    LKLayout layout(QStringLiteral("T"), QStringLiteral("Mascot"));
    const QString text = QStringLiteral("Sprawdź aktualizacje i zarządzaj instalacją gry.");
    // Size, weight and colour are left out, so the checks below pin their defaults: 14 pixels,
    // normal and muted.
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
    // Without its ellipsis the shown text must be a plain beginning of the original, so the cut is
    // at the end and not in the middle.
    QVERIFY(text.startsWith(shown.chopped(1)));
    QVERIFY(QFontMetricsF(narrow->shownFont()).horizontalAdvance(shown) <= 120);

    QImage image(narrow->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    narrow->render(&image);
    int rightmost = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (distance(image.pixelColor(x, y), Qt::white) > 60)
                rightmost = x;
    // The text must use most of its 120 pixels before it is cut; the threshold of 60 leaves out
    // the faint edges of letters.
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
    int darkest = 255;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            darkest = std::min(darkest, image.pixelColor(x, y).lightness());
    // Smoothed edges are lighter than the text colour, so the darkest pixel is the one to compare.
    // It has to come within 10 of the ink's lightness.
    QVERIFY(darkest < LK::ink().lightness() + 10);
}

void TestLayout::staysLightUnderADarkDesktop()
{
    const QPalette original = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    // Set before the layout is built, so its widgets start out under the dark palette and have to
    // override it themselves.
    QApplication::setPalette(dark);
    {
        // The inner block destroys the layout before the old palette returns, so no widget of this
        // test sees that second change.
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
    QCOMPARE(image.size(), QSize(980, 736));
    for (const QRect& card : {LKLayout::infoCard, LKLayout::statusCard, LKLayout::changelogCard,
                              LKLayout::progressCard}) {
        QCOMPARE(image.pixelColor(card.center()), QColor(Qt::white));
        // The leftmost column of a card is its border, which differs from the white centre by up
        // to 25; a tolerance of 2 tells them apart.
        QVERIFY(distance(image.pixelColor(card.x(), card.center().y()), LK::rgb(0xE6EDF2)) <= 2);
    }
    // The link's green text, right-aligned in its frame.
    int greenRight = -1, greenLeft = 980;
    for (int y = 534; y < 554; ++y)
        for (int x = 855; x < 935; ++x)
            if (distance(image.pixelColor(x, y), LK::green()) <= 40) {
                greenRight = std::max(greenRight, x);
                greenLeft = std::min(greenLeft, x);
            }
    // The frame's last column is 934, so the text must reach its final five columns. If no green
    // was found, the value is still -1 and this fails first.
    QVERIFY2(greenRight >= 930, qPrintable(QString::number(greenRight)));
    // Free space on the left shows that the text is aligned right and does not simply fill the
    // frame.
    QVERIFY(greenLeft > 858);
    // The mascot shows left of the cards.
    int coloured = 0;
    for (int y = 70; y < 500; y += 4)
        for (int x = 8; x < 408; x += 4)
            if (image.pixelColor(x, y).hsvSaturation() > 80)
                ++coloured;
    // Every fourth pixel both ways gives 108 by 100 samples, so about 5 % must be strongly
    // coloured. White and grey have a saturation of 0 and do not count.
    QVERIFY(coloured > 500);
}

QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
