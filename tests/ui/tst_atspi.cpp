#include "ui/label.h"
#include "ui/link.h"
#include "ui/pathfield.h"
#include "ui/segments.h"
#include "ui/stateicon.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTest>
#include <algorithm>

// What a screen reader gets from the views, read the way it reads them: over the desktop's
// accessibility bus, from outside Qt's accessibility classes. Qt's bridge passes on only a
// part of what QAccessible offers (a text Value, for one, is dropped).
class TestAtSpi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pathFieldTellsThePath_data();
    void pathFieldTellsThePath();
    void linkTellsItsAddress();
    void stateIconTellsItsState_data();
    void stateIconTellsItsState();
    void progressTellsItsPercent();
    void changesAreTold();

private slots:
    void heard(const QDBusMessage& message);

private:
    // The object's property of the Accessible interface, asked over the bus.
    QString read(QWidget* view, const QString& property);
    // Whether the object's property-change event of that kind came over the bus.
    bool told(QWidget* view, const QString& change) const;

    std::optional<QDBusConnection> m_bus;
    QString m_app; // this process's name on the accessibility bus
    QWidget* m_window = nullptr;
    QList<QDBusMessage> m_heard;
};

namespace {

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");

// Where Qt's bridge serves an object: its accessibility id under the tree's prefix.
QString objectPath(QWidget* view)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    return iface ? QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(iface))
                 : QString();
}

// Calls without blocking this thread, whose event loop answers calls into our own tree.
QDBusMessage ask(const QDBusConnection& bus, const QDBusMessage& message)
{
    QDBusPendingCall call = bus.asyncCall(message, 5000);
    const QDeadlineTimer deadline(10000);
    while (!call.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return call.isFinished() ? call.reply() : QDBusMessage();
}

} // namespace

void TestAtSpi::initTestCase()
{
    QTRY_VERIFY2(QAccessible::isActive(), "no accessibility bus");
    // The address screen readers use, from the session's accessibility bus launcher.
    const QDBusReply<QString> address =
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    QVERIFY2(address.isValid(), qPrintable(address.error().message()));
    m_bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("screenReader"));
    QVERIFY2(m_bus->isConnected(), qPrintable(m_bus->lastError().message()));

    m_window = new QWidget;
    m_window->resize(400, 200);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));

    // The registry lists the applications on the desktop; ours is the one with our process id.
    const qint64 pid = QCoreApplication::applicationPid();
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            const QDBusMessage reply =
                ask(*m_bus, QDBusMessage::createMethodCall("org.a11y.atspi.Registry",
                                                           "/org/a11y/atspi/accessible/root",
                                                           accessibleInterface, "GetChildren"));
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return false;
            const QDBusArgument children = reply.arguments().first().value<QDBusArgument>();
            children.beginArray();
            while (!children.atEnd()) {
                QString name;
                QDBusObjectPath path;
                children.beginStructure();
                children >> name >> path;
                children.endStructure();
                if (m_bus->interface()->servicePid(name).value() == pid)
                    m_app = name;
            }
            children.endArray();
            return !m_app.isEmpty();
        }(),
        "this application is not registered on the accessibility bus", 10000);

    // Changes are told as a screen reader asks for them: through the registry, which lets
    // Qt know someone listens.
    auto listen =
        QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                       "org.a11y.atspi.Registry", "RegisterEvent");
    listen << QStringLiteral("object:property-change");
    QCOMPARE(ask(*m_bus, listen).type(), QDBusMessage::ReplyMessage);
    QVERIFY(m_bus->connect(m_app, QString(), "org.a11y.atspi.Event.Object", "PropertyChange", this,
                           SLOT(heard(QDBusMessage))));
    // Qt learns of the listener a moment later.
    LKLabel probe(QString(), m_window);
    int n = 0;
    QTRY_VERIFY_WITH_TIMEOUT((probe.setText(QString::number(++n)), told(&probe, "accessible-name")),
                             10000);
}

void TestAtSpi::cleanupTestCase()
{
    delete m_window;
    if (m_bus)
        QDBusConnection::disconnectFromBus(m_bus->name());
}

QString TestAtSpi::read(QWidget* view, const QString& property)
{
    auto message = QDBusMessage::createMethodCall(m_app, objectPath(view),
                                                  "org.freedesktop.DBus.Properties", "Get");
    message << accessibleInterface << property;
    const QDBusMessage reply = ask(*m_bus, message);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QStringLiteral("<no answer: %1>").arg(reply.errorMessage());
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
}

void TestAtSpi::pathFieldTellsThePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("home") << QStringLiteral("~/Gry/Boiskor")
                          << QStringLiteral("Zmień katalog gry: ~/Gry/Boiskor");
    // Heard whole, though the field shows it shortened in the middle.
    const QString longPath =
        QStringLiteral("/media/gracz/dysk/bardzo/długa/ścieżka/do/katalogu/gry/Boiskor");
    QTest::newRow("long") << longPath << QStringLiteral("Zmień katalog gry: ") + longPath;
    QTest::newRow("none yet") << QString() << QStringLiteral("Zmień katalog gry");
}

void TestAtSpi::pathFieldTellsThePath()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    auto* field = new LKPathField(m_window);
    field->setGeometry(10, 10, 200, 32);
    field->show();
    field->setText(QStringLiteral("/stara/ścieżka"));
    field->setText(path);
    QCOMPARE(read(field, "Name"), name);
    delete field;
}

void TestAtSpi::linkTellsItsAddress()
{
    LKLink link(QStringLiteral("Strona gry"), m_window);
    link.setUrl(QUrl(QStringLiteral("https://boiskor.example/gra")));
    link.show();
    QCOMPARE(read(&link, "Name"), QStringLiteral("Strona gry"));
    QCOMPARE(read(&link, "Description"), QStringLiteral("https://boiskor.example/gra"));
}

void TestAtSpi::stateIconTellsItsState_data()
{
    QTest::addColumn<LKStateIcon::State>("state");
    QTest::addColumn<QString>("name");
    QTest::newRow("ok") << LKStateIcon::State::ok << QStringLiteral("Gotowe");
    QTest::newRow("working") << LKStateIcon::State::working << QStringLiteral("W toku");
    QTest::newRow("error") << LKStateIcon::State::error << QStringLiteral("Błąd");
}

void TestAtSpi::stateIconTellsItsState()
{
    QFETCH(LKStateIcon::State, state);
    QFETCH(QString, name);
    LKStateIcon icon(m_window);
    icon.show();
    icon.setState(state);
    QCOMPARE(read(&icon, "Name"), name);
}

void TestAtSpi::progressTellsItsPercent()
{
    LKSegments bar(m_window);
    bar.show();
    bar.setFraction(0.42);
    QCOMPARE(read(&bar, "Name"), QStringLiteral("Postęp"));
    QCOMPARE(read(&bar, "Description"), QStringLiteral("42%"));
    bar.setFraction(1);
    QCOMPARE(read(&bar, "Description"), QStringLiteral("100%"));
}

void TestAtSpi::heard(const QDBusMessage& message)
{
    m_heard.append(message);
}

void TestAtSpi::changesAreTold()
{
    LKPathField field(m_window);
    field.setText(QStringLiteral("/stara/ścieżka"));
    LKSegments bar(m_window);
    LKLink link(QStringLiteral("Strona gry"), m_window);
    m_heard.clear();
    field.setText(QStringLiteral("~/Gry/Boiskor"));
    bar.setFraction(0.3);
    link.setUrl(QUrl(QStringLiteral("https://boiskor.example/inna")));
    // Told, so a screen reader reads the new text rather than the one it keeps.
    QTRY_VERIFY(told(&field, "accessible-name"));
    QTRY_VERIFY(told(&bar, "accessible-description"));
    QTRY_VERIFY(told(&link, "accessible-description"));
    QCOMPARE(read(&field, "Name"), QStringLiteral("Zmień katalog gry: ~/Gry/Boiskor"));
    QCOMPARE(read(&bar, "Description"), QStringLiteral("30%"));
    QCOMPARE(read(&link, "Description"), QStringLiteral("https://boiskor.example/inna"));
}

bool TestAtSpi::told(QWidget* view, const QString& change) const
{
    const QString path = objectPath(view);
    return std::any_of(m_heard.begin(), m_heard.end(), [&](const QDBusMessage& m) {
        return m.path() == path && m.arguments().value(0).toString() == change;
    });
}

QTEST_MAIN(TestAtSpi)
#include "tst_atspi.moc"
