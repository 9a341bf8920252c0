/*
 * Reads this process's accessible objects by way of D-Bus, acting as both the asking client and
 * the application that answers. open() has to succeed first, because the other bus calls use the
 * connection and application name it finds. Every call to the registry or the application goes
 * through ask(), which keeps the event loop turning. For events, listen() subscribes, heard()
 * collects the messages and told() searches them.
 */
#include "atspireader.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTest>
#include <QWidget>
#include <algorithm>

namespace {

const QString registry = QStringLiteral("org.a11y.atspi.Registry");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");

// Where Qt's bridge serves an object: its accessibility id under the tree's prefix.
QString objectPath(QObject* view)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    return iface ? QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(iface))
                 : QString();
}

// Calls without blocking this thread, whose event loop answers calls into our own tree.
QDBusMessage ask(const QDBusConnection& bus, const QDBusMessage& message)
{
    // The call gives up after 5 seconds and then counts as finished with an error reply. The
    // longer deadline below bounds the wait itself; past it the empty message returned is not a
    // ReplyMessage, so callers treat both cases as failure.
    QDBusPendingCall call = bus.asyncCall(message, 5000);
    const QDeadlineTimer deadline(10000);
    while (!call.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return call.isFinished() ? call.reply() : QDBusMessage();
}

} // namespace

LKAtSpiReader::~LKAtSpiReader()
{
    // Empty when open() failed before connecting. Connections are kept per process by name, so
    // without this a later reader would be handed the old one.
    if (m_bus)
        QDBusConnection::disconnectFromBus(m_bus->name());
}

bool LKAtSpiReader::open()
{
    // The address screen readers use, from the session's accessibility bus launcher.
    const QDBusReply<QString> address =
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!address.isValid()) {
        m_error = QStringLiteral("no accessibility bus: ") + address.error().message();
        return false;
    }
    // A name of its own gives a connection separate from the one Qt's bridge uses, so requests
    // really travel over the bus.
    m_bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("screenReader"));
    if (!m_bus->isConnected()) {
        m_error = QStringLiteral("accessibility bus: ") + m_bus->lastError().message();
        return false;
    }
    // The registry lists the desktop's applications; ours is the one with our process id.
    const qint64 pid = QCoreApplication::applicationPid();
    const QDeadlineTimer deadline(10000);
    // Registration happens in the background and may not be done yet, so the list is fetched again
    // every 50 ms, and a failed reply just means another try.
    while (m_app.isEmpty() && !deadline.hasExpired()) {
        const QDBusMessage reply =
            ask(*m_bus, QDBusMessage::createMethodCall(registry, "/org/a11y/atspi/accessible/root",
                                                       accessibleInterface, "GetChildren"));
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            // Each child is a pair of bus name and object path. The path is read only to move past
            // it; the bus daemon tells which process owns the name.
            const auto children = reply.arguments().first().value<QDBusArgument>();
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
        }
        if (m_app.isEmpty())
            QTest::qWait(50);
    }
    if (m_app.isEmpty())
        m_error = QStringLiteral("this application is not registered on the accessibility bus");
    return !m_app.isEmpty();
}

QString LKAtSpiReader::read(QObject* view, const QString& property)
{
    auto message = QDBusMessage::createMethodCall(m_app, objectPath(view),
                                                  "org.freedesktop.DBus.Properties", "Get");
    message << accessibleInterface << property;
    const QDBusMessage reply = ask(*m_bus, message);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QStringLiteral("<no answer: %1>").arg(reply.errorMessage());
    // Get wraps its result in a D-Bus variant, which has to be opened before the text can be
    // taken.
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
}

bool LKAtSpiReader::listen()
{
    auto request = QDBusMessage::createMethodCall(registry, "/org/a11y/atspi/registry", registry,
                                                  "RegisterEvent");
    request << QStringLiteral("object:property-change");
    // The empty path subscribes to every object of the application; told() later filters by path.
    if (ask(*m_bus, request).type() != QDBusMessage::ReplyMessage ||
        !m_bus->connect(m_app, QString(), "org.a11y.atspi.Event.Object", "PropertyChange", this,
                        SLOT(heard(QDBusMessage))))
        return false;
    // Qt learns of the listener from the registry a moment later: renamed until it tells.
    QWidget probe;
    const QDeadlineTimer deadline(10000);
    // Each pass sets a different number, because setting an unchanged name raises no event.
    for (int n = 0; !told(&probe, "accessible-name"); ++n) {
        if (deadline.hasExpired())
            return false;
        probe.setAccessibleName(QString::number(n));
        QTest::qWait(20);
    }
    // Drops the probe's own events, so told() starts from an empty list.
    forget();
    return true;
}

bool LKAtSpiReader::told(QObject* view, const QString& change) const
{
    // A match stays until forget() is called, so an earlier event of the same kind also counts.
    const QString path = objectPath(view);
    return std::any_of(m_heard.begin(), m_heard.end(), [&](const QDBusMessage& m) {
        return m.path() == path && m.arguments().value(0).toString() == change;
    });
}

void LKAtSpiReader::heard(const QDBusMessage& message)
{
    // Delivered by the event loop: a test has to let it run between a change and told().
    m_heard.append(message);
}
