#include "app/translations.h"
#include "appfixture.h"
#include "atspireader.h"
#include "statustexts.h"
#include "ui/backdrop.h"
#include "ui/link.h"
#include "ui/pathfield.h"
#include "ui/stateicon.h"

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

// The window as assistive technology meets it, on a desktop session with the accessibility
// bus: what is announced, in which order things are read, and Qt's own texts in Polish.
class TestAccess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void statusChangesAreAnnounced();
    void readingOrderFollowsTheWindow();
    void qtDialogsSpeakPolish();
    void screenReadersHearTheFolder();

private:
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {

QStringList announced; // status texts, as read when their change was told

void record(QAccessibleEvent* event)
{
    if (event->type() != QAccessible::NameChanged || !event->object())
        return;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(event->object());
    if (iface && iface->role() == QAccessible::StatusBar)
        announced.append(iface->text(QAccessible::Name));
}

const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})";

} // namespace

void TestAccess::initTestCase()
{
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->publishStallingBuild();
    QAccessible::installUpdateHandler(record);
    QTRY_VERIFY2(QAccessible::isActive(), "no accessibility bus");
}

void TestAccess::cleanupTestCase()
{
    QAccessible::installUpdateHandler(nullptr);
}

void TestAccess::statusChangesAreAnnounced()
{
    auto launcher = m_fixture->make();
    m_fixture->installGame(oldRecord);
    announced.clear();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_COMPARE(launcher->availability(), LKAvailability::newer);
    // Heard without the status having focus: the check, then its answer, title and note.
    QVERIFY2(announced.contains(statusText::checking), qPrintable(announced.join(" | ")));
    QVERIFY2(announced.contains(statusText::newerBuild), qPrintable(announced.join(" | ")));
    QVERIFY2(announced.contains("Wersja z 2026-10-18 08:24 czeka na pobranie."),
             qPrintable(announced.join(" | ")));

    announced.clear();
    launcher->checkTapped();
    QCOMPARE(announced, (QStringList{statusText::downloading, statusText::keepOpen}));
    announced.clear();
    launcher->cancelTapped();
    QTRY_VERIFY(!launcher->busy());
    QVERIFY2(announced.contains(statusText::downloadCancelled), qPrintable(announced.join(" | ")));
}

void TestAccess::readingOrderFollowsTheWindow()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    auto* root = launcher->window()->findChild<LKBackdrop*>();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(root);
    QStringList order;
    for (int i = 0; i < iface->childCount(); ++i) {
        const QObject* object = iface->child(i)->object();
        if (!object->objectName().isEmpty())
            order.append(object->objectName());
    }
    // Top to bottom, left to right: the menu button in the top corner first, the link read
    // with the changelog it belongs to.
    const QStringList expected = {"menuButton",  "versions",     "autoSwitch",      "pathField",
                                  "openFolder",  "play",         "cancel",          "statusIcon",
                                  "statusTitle", "statusNote",   "check",           "changelog",
                                  "siteLink",    "progressText", "progressVersion", "segments"};
    QCOMPARE(order, expected);
}

void TestAccess::qtDialogsSpeakPolish()
{
    QVERIFY(lkLoadQtTranslations(*qApp));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QString("Szukaj w:"));
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    launcher->chooseFolder();
    auto* dialog = launcher->window()->findChild<QFileDialog*>("folderDialog");
    QVERIFY(dialog);
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QString("Anuluj"));
    QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QString("Wybierz"));
    dialog->reject();
}

void TestAccess::screenReadersHearTheFolder()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    QVERIFY(QTest::qWaitForWindowExposed(launcher->window()));
    // Events go to the desktop's bridge here, not to the test's own recorder.
    QAccessible::installUpdateHandler(nullptr);
    const auto recordAgain = qScopeGuard([] { QAccessible::installUpdateHandler(record); });
    LKAtSpiReader reader;
    QVERIFY2(reader.open(), qPrintable(reader.error()));
    QVERIFY(reader.listen());

    // Over the desktop's bus: the folder with the field's name, the site's address with the
    // link, the state with its icon.
    auto* field = lkControl<LKPathField>(*launcher, "pathField");
    QVERIFY(field->text().endsWith("/Boiskor"));
    QCOMPARE(reader.read(field, "Name"), "Zmień katalog gry: " + field->text());
    auto* link = lkControl<LKLink>(*launcher, "siteLink");
    QCOMPARE(reader.read(link, "Description"), link->url().toString());
    auto* icon = lkControl<LKStateIcon>(*launcher, "statusIcon");
    QCOMPARE(reader.read(icon, "Name"), LKStateIcon::stateText(icon->state()));

    // Another folder chosen: told, and heard with the new path.
    QTemporaryDir other;
    launcher->chooseFolder();
    auto* dialog = launcher->window()->findChild<QFileDialog*>("folderDialog");
    QVERIFY(dialog);
    reader.forget();
    emit dialog->fileSelected(other.path());
    dialog->reject();
    QVERIFY(field->text().endsWith("/Boiskor"));
    QVERIFY(field->text().contains(QFileInfo(other.path()).fileName()));
    QTRY_VERIFY(reader.told(field, "accessible-name"));
    QCOMPARE(reader.read(field, "Name"), "Zmień katalog gry: " + field->text());
    QTRY_VERIFY(!launcher->busy());
}

QTEST_MAIN(TestAccess)
#include "tst_access.moc"
