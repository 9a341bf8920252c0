/*
 * Checks the changelog view in stages, from plain text to a live window. The static functions
 * heading(), listLines() and lineLayout() are compared with expected values, and setEntry()
 * followed by render() gives an image whose bands are searched for white, ink, muted or green
 * pixels. Those bands use the same numbers as the layout, so a change of line spacing or bullet
 * column must be made in both. The remaining tests send a real click, watch for repaints and read
 * the accessible name and description.
 */
#include "ui/changelogview.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace uitest;
using Entry = LKChangelogView::Entry;

Q_DECLARE_METATYPE(Entry)

class TestChangelogView : public QObject
{
    Q_OBJECT

private slots:
    void heading_data();
    void heading();
    void listLines_data();
    void listLines();
    void emptyState_data();
    void emptyState();
    void fullState();
    void longLinesStayOnOneLine();
    void clicksPassThrough();
    void repaints();
    void accessibility();
};

namespace {

// Three list lines end at 26 + 33 + 17 = 76 and fit in this height; a fourth would end at 92.5, so
// fullState() uses a taller image.
const QSize viewSize(891, 90);

// Rows covered by list line k (y = 26 + 16.5 k, 17 points tall).
QRect lineRow(int k, int x, int width)
{
    // Rounding down and taking 16 rows instead of 17 keeps neighbouring bands apart: k = 0 gives
    // rows 26 to 41, k = 1 (42.5) gives 42 to 57, k = 2 gives 59 to 74 and k = 3 (75.5) gives 75
    // to 90.
    const int top = qFloor(26 + 16.5 * k);
    return QRect(x, top, width, 16);
}

} // namespace

// Each separator belongs to its part: the dot comes only with a date and the dash only with a
// title, so a missing part leaves no stray mark behind.
void TestChangelogView::heading_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("heading");

    QTest::newRow("both") << QStringLiteral("2026-10-18")
                          << QStringLiteral("Głos Kopix’a po golach i nowe grafiki")
                          << QStringLiteral(
                                 "Co nowego · 2026-10-18 — Głos Kopix’a po golach i nowe grafiki");
    QTest::newRow("title only") << QString() << QStringLiteral("Tytuł")
                                << QStringLiteral("Co nowego — Tytuł");
    QTest::newRow("date only") << QStringLiteral("2026-10-18") << QString()
                               << QStringLiteral("Co nowego · 2026-10-18");
    QTest::newRow("neither") << QString() << QString() << QStringLiteral("Co nowego");
}

void TestChangelogView::heading()
{
    QFETCH(QString, date);
    QFETCH(QString, title);
    QFETCH(QString, heading);
    QCOMPARE(LKChangelogView::heading(Entry{date, title, {QStringLiteral("x")}, {}}), heading);
}

// Items come before fixes, fixes get a prefix, and at most three of them are listed. What is left
// over is counted in one extra line.
void TestChangelogView::listLines_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("fixes");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("two items, one fix")
        << QStringList{"a", "b"} << QStringList{"f"} << QStringList{"a", "b", "Poprawka: f"};
    QTest::newRow("exactly three")
        << QStringList{"a", "b", "c"} << QStringList{} << QStringList{"a", "b", "c"};
    // A single leftover is still counted and not shown as a fourth entry.
    QTest::newRow("three items, one fix")
        << QStringList{"a", "b", "c"} << QStringList{"f"}
        << QStringList{"a", "b", "c", QStringLiteral("…i 1 więcej")};
    QTest::newRow("five fixes") << QStringList{} << QStringList{"1", "2", "3", "4", "5"}
                                << QStringList{"Poprawka: 1", "Poprawka: 2", "Poprawka: 3",
                                               QStringLiteral("…i 2 więcej")};
    // 10 items and 4 fixes make 14 entries; 3 are shown, so the summary counts 11.
    QTest::newRow("fourteen") << QStringList(10, "i") << QStringList(4, "f")
                              << QStringList{"i", "i", "i", QStringLiteral("…i 11 więcej")};
}

void TestChangelogView::listLines()
{
    QFETCH(QStringList, items);
    QFETCH(QStringList, fixes);
    QFETCH(QStringList, lines);
    QCOMPARE(LKChangelogView::listLines(Entry{{}, {}, items, fixes}), lines);
}

void TestChangelogView::emptyState_data()
{
    QTest::addColumn<std::optional<Entry>>("entry");
    QTest::newRow("no entry") << std::optional<Entry>();
    // A date and a title alone do not make an entry worth showing: with both lists empty the view
    // must act as if it had none.
    QTest::newRow("empty lists") << std::optional<Entry>(
        Entry{QStringLiteral("2026-10-18"), QStringLiteral("Nowy tytuł dnia"), {}, {}});
}

void TestChangelogView::emptyState()
{
    QFETCH(std::optional<Entry>, entry);

    LKChangelogView view;
    view.setEntry(entry);
    QVERIFY(!view.isFull());
    const QImage image = render(view, viewSize);
    const QRect heading = bounds(image, QRect(0, 0, 891, 22), awayFrom(Qt::white, 10));
    const QRect note = bounds(image, QRect(0, 24, 891, 20), awayFrom(Qt::white, 10));

    // "Co nowego" alone at the top: the entry's date and title are not shown.
    LKChangelogView plain;
    const QImage plainImage = render(plain, viewSize);
    // The second view never had setEntry() called, so equal images prove that the given date and
    // title left no trace.
    QCOMPARE(image, plainImage);
    QVERIFY(!heading.isNull());
    QVERIFY(heading.left() <= 2 && heading.top() <= 4);
    QVERIFY(heading.right() < 150);
    QVERIFY(count(image, QRect(0, 0, 891, 22), nearTo(LK::ink(), 12)) > 10);
    // The waiting note 26 points below, whole and in the muted colour; nothing else.
    QVERIFY(note.top() >= 26 && note.top() <= 30);
    QVERIFY(note.left() <= 2);
    // A note that was cut short or wrapped early would end further left.
    QVERIFY(note.right() > 300);
    QVERIFY(count(image, QRect(0, 24, 891, 20), nearTo(LK::muted(), 12)) > 10);
    QCOMPARE(count(image, QRect(0, 44, 891, 46), awayFrom(Qt::white, 10)), 0);
    // Green is the colour of the bullets, so none may be drawn without list lines.
    QCOMPARE(count(image, image.rect(), nearTo(LK::green(), 40)), 0);
}

void TestChangelogView::fullState()
{
    // The fourth line ends at 92.5, past the usual height of 90; 120 also leaves rows 95 to 119 to
    // be checked for stray drawing.
    const QSize tall(891, 120);
    LKChangelogView view;
    view.setEntry(Entry{QStringLiteral("2026-10-18"),
                        QStringLiteral("Tytuł"),
                        {"Nowe grafiki", "Głos Kopix’a"},
                        {"Kamera", "Menu", "Dźwięk"}});
    QVERIFY(view.isFull());
    const QImage image = render(view, tall);
    const auto green = nearTo(LK::green(), 30);
    const auto muted = nearTo(LK::muted(), 12);

    QVERIFY(count(image, QRect(0, 0, 891, 22), nearTo(LK::ink(), 12)) > 10);
    // Four lines (three and the summary), each a green bullet then muted text from x 14.
    const auto lines = LKChangelogView::lineLayout(LKChangelogView::listLines(*view.entry()), 891);
    QCOMPARE(lines.size(), 4);
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(lines[k].bullet, QPointF(0, 26 + 16.5 * k));
        QCOMPARE(lines[k].textRect, QRectF(14, 26 + 16.5 * k, 877, 17));
        // The strip spans x 0 to 13, just short of the text at 14, so bullet and text are measured
        // apart.
        const QRect bullet = bounds(image, lineRow(k, 0, 14), green);
        QVERIFY2(!bullet.isNull(), qPrintable(QString::number(k)));
        QVERIFY(bullet.right() < 12);
        QVERIFY(count(image, lineRow(k, 14, 877), muted) > 5);
        QCOMPARE(count(image, lineRow(k, 0, 14), muted), 0);
    }
    // 2 items and 3 fixes make 5 entries; 3 are shown and 2 are counted.
    QCOMPARE(lines[3].text, QStringLiteral("…i 2 więcej"));
    // Nothing below the fourth line.
    QCOMPARE(count(image, QRect(0, 95, 891, 25), awayFrom(Qt::white, 10)), 0);
}

void TestChangelogView::longLinesStayOnOneLine()
{
    // The same 500 characters serve as title and as item, far more than 400 pixels can hold, so
    // both places have to cut.
    const QString longText = QStringLiteral("Bardzo długi opis zmiany ").repeated(20);
    LKChangelogView view;
    view.setEntry(Entry{QStringLiteral("2026-10-18"), longText, {longText}, {}});
    const QImage image = render(view, QSize(400, 90));
    const auto drawn = awayFrom(Qt::white, 10);

    // Cut at the rectangle's end, not wrapped onto the next rows.
    const QRect heading = bounds(image, QRect(0, 0, 400, 24), drawn);
    QVERIFY(heading.right() > 370);
    // Starts at x 14 to leave the bullet out of the bounds.
    const QRect line = bounds(image, QRect(14, 24, 386, 18), drawn);
    QVERIFY(line.right() > 370);
    QCOMPARE(count(image, QRect(0, 44, 400, 46), drawn), 0);
    // The cut texts end in an ellipsis: low dots, no letter stems.
    for (const QRect& text : {heading, line}) {
        // QRect::right() is the last column inside, so this takes the final five columns of the
        // drawn text.
        const QRect tail(text.right() - 4, text.top(), 5, text.height());
        const QRect dots = bounds(image, tail, drawn);
        QVERIFY(!dots.isNull());
        QVERIFY2(dots.height() <= 3, qPrintable(QString::number(dots.height())));
    }
}

void TestChangelogView::clicksPassThrough()
{
    QWidget window;
    window.resize(300, 120);
    QPushButton below(QStringLiteral("pod spodem"), &window);
    below.setGeometry(0, 0, 300, 120);
    LKChangelogView view(&window);
    view.setGeometry(0, 0, 300, 120);
    view.raise();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy clicked(&below, &QPushButton::clicked);

    // The click goes to the window and not to the button, so Qt itself picks the receiver under
    // the point. Sent straight to the button, it would arrive even if the view above swallowed
    // clicks.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(150, 60));
    QCOMPARE(clicked.count(), 1);
}

void TestChangelogView::repaints()
{
    Counted<LKChangelogView> view;
    QVERIFY(showSettled(view, viewSize));
    view.setEntry(Entry{{}, {}, {"a"}, {}});
    // The namespace is spelled out because this method has the same name and would hide the
    // helper.
    QVERIFY(uitest::repaints(view));
    view.setEntry(std::nullopt);
    QVERIFY(uitest::repaints(view));
    view.setEmptyText(QStringLiteral("Inny tekst"));
    QVERIFY(!uitest::repaints(view));
}

void TestChangelogView::accessibility()
{
    LKChangelogView view;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::StaticText);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Co nowego"));
    QCOMPARE(iface->text(QAccessible::Description),
             QStringLiteral("Lista zmian pojawi się po połączeniu z serwerem."));

    // The description reads every line, also those the view sums up as "…i N więcej".
    view.setEntry(Entry{
        QStringLiteral("2026-10-18"), QStringLiteral("Tytuł"), {"a", "b", "c", "d"}, {"f", "g"}});
    // The interface was fetched before setEntry(), so its texts have to come from the view's
    // present state.
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Co nowego · 2026-10-18 — Tytuł"));
    QCOMPARE(iface->text(QAccessible::Description),
             QStringLiteral("a\nb\nc\nd\nPoprawka: f\nPoprawka: g"));
    // Of 6 entries the drawn list shows 3 and counts 3, while the description above names all six.
    QCOMPARE(LKChangelogView::listLines(*view.entry()).last(), QStringLiteral("…i 3 więcej"));
}

QTEST_MAIN(TestChangelogView)
#include "tst_changelogview.moc"
