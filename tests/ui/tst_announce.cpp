/*
 * Records the accessibility events that Qt sends while views change, then checks both the events
 * and what a query reads afterwards. One process-wide handler appends each event to a shared list,
 * which is emptied before every test row; the tests change a view and pick events from the list by
 * type. The handler is installed before the wait for accessibility to become active, and it is
 * taken out after the last test.
 */
#include "ui/changelogview.h"
#include "ui/label.h"
#include "ui/segments.h"

#include <QAccessible>
#include <QTest>

// What assistive technology is told when the views change.
class TestAnnounce : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void liveLabelAnnouncesEachChange_data();
    void liveLabelAnnouncesEachChange();
    void progressEventsCarryTheReadText_data();
    void progressEventsCarryTheReadText();
    void changelogTellsItsNewDescription();
};

namespace {

struct Seen
{
    QAccessible::Event type;
    QObject* object;
    QString value;
};
QList<Seen> seen;

// Copies out what the tests compare, since the event need not outlive this call. The object stays
// a plain pointer, so it is good only for comparing while its view lives.
void record(QAccessibleEvent* event)
{
    QString value;
    // The cast is valid for this event type alone; other events keep an empty value.
    if (event->type() == QAccessible::ValueChanged)
        value = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
    seen.append({event->type(), event->object(), value});
}

QList<Seen> ofType(QAccessible::Event type)
{
    QList<Seen> out;
    for (const Seen& s : seen)
        if (s.type == type)
            out.append(s);
    return out;
}

} // namespace

void TestAnnounce::initTestCase()
{
    // Qt hands events on only while the desktop's accessibility bus is enabled.
    QAccessible::installUpdateHandler(record);
    // A failure here stops the run before any test, so no test waits for events that cannot come.
    QTRY_VERIFY2(QAccessible::isActive(), "no accessibility bus");
}

void TestAnnounce::init()
{
    seen.clear();
}

void TestAnnounce::cleanupTestCase()
{
    QAccessible::installUpdateHandler(nullptr);
}

void TestAnnounce::liveLabelAnnouncesEachChange_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QAccessible::Role>("role");
    const QStringList texts = {"Pobieranie gry…", "Nie udało się pobrać gry."};
    QTest::newRow("status") << true << texts << QAccessible::StatusBar;
    QTest::newRow("fixed label") << false << texts << QAccessible::StaticText;
}

void TestAnnounce::liveLabelAnnouncesEachChange()
{
    QFETCH(bool, live);
    QFETCH(QStringList, texts);
    QFETCH(QAccessible::Role, role);
    LKLabel label(QStringLiteral("Sprawdzanie serwera…"));
    label.setLive(live);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&label);
    QCOMPARE(iface->role(), role);
    // Each change is told, with the role that makes a screen reader speak it (a status).
    for (const QString& text : texts) {
        // Emptied per text, so that the count below is one for each change; without it the second
        // text would find two events.
        seen.clear();
        label.setText(text);
        const QList<Seen> names = ofType(QAccessible::NameChanged);
        QCOMPARE(names.size(), 1);
        QCOMPARE(names.first().object, &label);
        QCOMPARE(QAccessible::queryAccessibleInterface(names.first().object)->role(), role);
    }
    // What is read after the event is the new text, whole even where it is drawn cut.
    label.resize(40, 20);
    QCOMPARE(iface->text(QAccessible::Name), texts.last());
}

void TestAnnounce::progressEventsCarryTheReadText_data()
{
    QTest::addColumn<QList<double>>("fractions");
    QTest::addColumn<QStringList>("announced");
    QTest::newRow("steps") << QList<double>{0.25, 0.5, 0.97} << QStringList{"25%", "50%", "97%"};
    // Both fractions round to 50%, and the second must not repeat what was already told.
    QTest::newRow("same percent twice") << QList<double>{0.501, 0.502} << QStringList{"50%"};
    // -1 counts as 0 and tells nothing, 2 is held to 100%, and 3 leaves it there without another
    // event.
    QTest::newRow("outside the range") << QList<double>{-1, 2, 3} << QStringList{"100%"};
}

void TestAnnounce::progressEventsCarryTheReadText()
{
    QFETCH(QList<double>, fractions);
    QFETCH(QStringList, announced);
    LKSegments bar;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&bar);
    for (const double f : fractions)
        bar.setFraction(f);
    QStringList values;
    for (const Seen& s : ofType(QAccessible::ValueChanged))
        values.append(s.value);
    QCOMPARE(values, announced);
    QCOMPARE(iface->text(QAccessible::Value), announced.last());
}

void TestAnnounce::changelogTellsItsNewDescription()
{
    LKChangelogView view;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&view);
    // One call replaces the whole entry, so one event is expected for five items, not one per
    // item. The description holds one item per line, with the second list's items prefixed; the
    // date and title are not in it.
    view.setEntry(LKChangelogView::Entry{"2026-10-18", "Tytuł", {"a", "b", "c", "d"}, {"e"}});
    QCOMPARE(ofType(QAccessible::DescriptionChanged).size(), 1);
    QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("a\nb\nc\nd\nPoprawka: e"));
}

QTEST_MAIN(TestAnnounce)
#include "tst_announce.moc"
