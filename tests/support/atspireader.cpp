/*
 * Reads this application's own accessibility tree back over the AT-SPI bus, as a screen reader
 * would, instead of asking Qt directly. open() must succeed first: it connects to the bus and
 * finds the name under which this process is registered, which the queries and listen() then
 * address. Queries go through ask(), which keeps the event loop running because the answers come
 * from this same process. listen() subscribes to property changes, heard() collects them and
 * told() searches the collection.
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
    // An object without an accessible interface gives an empty path, which told() can match with
    // no signal.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    return iface ? QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(iface))
                 : QString();
}

// Calls without blocking this thread, whose event loop answers calls into our own tree.
QDBusMessage ask(const QDBusConnection& bus, const QDBusMessage& message)
{
    // The call's own limit of 5 seconds is shorter than the 10 second deadline, so a silent peer
    // normally ends in an error reply. The empty message returned otherwise is of type
    // InvalidMessage, so checks for ReplyMessage catch both.
    QDBusPendingCall call = bus.asyncCall(message, 5000);
    const QDeadlineTimer deadline(10000);
    // qWait runs the event loop, so slots such as heard() and other pending events can run before
    // ask() returns.
    while (!call.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return call.isFinished() ? call.reply() : QDBusMessage();
}

// AT-SPI's state bits (atspi-constants.h) that the tests read.
const QList<std::pair<int, QString>> stateNames = {
    {8, QStringLiteral("enabled")},   {12, QStringLiteral("focused")},
    {23, QStringLiteral("selected")}, {24, QStringLiteral("sensitive")},
    {25, QStringLiteral("showing")},  {30, QStringLiteral("visible")},
};

} // namespace

LKAtSpiReader::~LKAtSpiReader()
{
    // Qt keeps a named connection in its own table, so dropping m_bus alone would leave it open.
    if (m_bus)
        QDBusConnection::disconnectFromBus(m_bus->name());
}

bool LKAtSpiReader::open()
{
    // The address screen readers use, from the session's accessibility bus launcher.
    const QDBusReply<QString> address =
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    // The plain call above may block, since another process answers it and not our own tree.
    if (!address.isValid()) {
        m_error = QStringLiteral("no accessibility bus: ") + address.error().message();
        return false;
    }
    // A connection of its own, under a fixed name, keeps these queries apart from the session bus
    // connection.
    m_bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("screenReader"));
    if (!m_bus->isConnected()) {
        m_error = QStringLiteral("accessibility bus: ") + m_bus->lastError().message();
        return false;
    }
    // The registry lists the desktop's applications; ours is the one with our process id.
    const qint64 pid = QCoreApplication::applicationPid();
    // Registration may still be under way when a test starts, so the list is fetched again until
    // our entry appears or 10 seconds pass.
    const QDeadlineTimer deadline(10000);
    while (m_app.isEmpty() && !deadline.hasExpired()) {
        const QDBusMessage reply =
            ask(*m_bus, QDBusMessage::createMethodCall(registry, "/org/a11y/atspi/accessible/root",
                                                       accessibleInterface, "GetChildren"));
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            // Each entry is a structure of bus name and object path. Both must be read to move
            // past it, though only the name is used.
            const auto children = reply.arguments().first().value<QDBusArgument>();
            children.beginArray();
            while (!children.atEnd()) {
                QString name;
                QDBusObjectPath path;
                children.beginStructure();
                children >> name >> path;
                children.endStructure();
                // The bus itself knows which process owns a name, so this needs no answer from the
                // application. A failed lookup yields 0, which is not our process id.
                if (m_bus->interface()->servicePid(name).value() == pid)
                    m_app = name;
            }
            children.endArray();
        }
        // Waiting through the event loop lets our own registration make progress between attempts.
        if (m_app.isEmpty())
            QTest::qWait(50);
    }
    if (m_app.isEmpty())
        m_error = QStringLiteral("this application is not registered on the accessibility bus");
    return !m_app.isEmpty();
}

QString LKAtSpiReader::read(QObject* view, const QString& property)
{
    return propertyAt(objectPath(view), property);
}

QString LKAtSpiReader::propertyAt(const QString& path, const QString& property)
{
    auto message =
        QDBusMessage::createMethodCall(m_app, path, "org.freedesktop.DBus.Properties", "Get");
    // Get takes the interface first and the property second.
    message << accessibleInterface << property;
    const QDBusMessage reply = ask(*m_bus, message);
    // A failure comes back as visible text, so a test comparing strings shows the bus error and
    // does not mistake it for an empty property.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QStringLiteral("<no answer: %1>").arg(reply.errorMessage());
    // Get wraps its result in a D-Bus variant, which has to be opened before the value can be
    // turned into text.
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
}

// Only for methods of the Accessible interface that take no arguments. The reply is returned
// unchecked, error or not.
QDBusMessage LKAtSpiReader::call(const QString& path, const QString& method)
{
    return ask(*m_bus, QDBusMessage::createMethodCall(m_app, path, accessibleInterface, method));
}

// Asks for name, role and states in separate calls with the event loop running in between, so a
// widget that changes meanwhile can give a mixed picture.
LKAtSpiReader::Node LKAtSpiReader::nodeAt(const QString& path)
{
    Node node;
    node.path = path;
    node.name = propertyAt(path, QStringLiteral("Name"));
    const QDBusMessage role = call(path, QStringLiteral("GetRoleName"));
    node.role = role.arguments().value(0).toString();
    // Two 32-bit words of bits, the low one first.
    const QDBusMessage state = call(path, QStringLiteral("GetState"));
    if (!state.arguments().isEmpty()) {
        const auto words = state.arguments().first().value<QDBusArgument>();
        QList<uint> bits;
        words.beginArray();
        while (!words.atEnd()) {
            uint word = 0;
            words >> word;
            bits.append(word);
        }
        words.endArray();
        // Bit 12 (focused) is in word 12 / 32 = 0 under the mask 1 << 12 = 4096. value() gives 0
        // for a word that was not sent, so its states count as unset.
        for (const auto& [bit, text] : stateNames)
            if (bits.value(bit / 32) & (1u << (bit % 32)))
                node.states.append(text);
    }
    return node;
}

LKAtSpiReader::Node LKAtSpiReader::node(QObject* view)
{
    return nodeAt(objectPath(view));
}

// Returns direct children only, in the order the bridge lists them.
QList<LKAtSpiReader::Node> LKAtSpiReader::children(QObject* view)
{
    QList<Node> nodes;
    const QDBusMessage reply = call(objectPath(view), QStringLiteral("GetChildren"));
    if (reply.arguments().isEmpty())
        return nodes;
    QStringList paths;
    const auto children = reply.arguments().first().value<QDBusArgument>();
    children.beginArray();
    while (!children.atEnd()) {
        QString name;
        QDBusObjectPath path;
        children.beginStructure();
        children >> name >> path;
        children.endStructure();
        // The bus name is dropped because nodeAt() always asks m_app, so children are taken to
        // belong to this application.
        paths.append(path.path());
    }
    children.endArray();
    for (const QString& path : paths)
        nodes.append(nodeAt(path));
    return nodes;
}

bool LKAtSpiReader::listen()
{
    auto request = QDBusMessage::createMethodCall(registry, "/org/a11y/atspi/registry", registry,
                                                  "RegisterEvent");
    request << QStringLiteral("object:property-change");
    // The empty path subscribes to signals from any object of our application; told() later picks
    // by path.
    if (ask(*m_bus, request).type() != QDBusMessage::ReplyMessage ||
        !m_bus->connect(m_app, QString(), "org.a11y.atspi.Event.Object", "PropertyChange", this,
                        SLOT(heard(QDBusMessage))))
        return false;
    // Qt learns of the listener from the registry a moment later: renamed until it tells.
    QWidget probe;
    const QDeadlineTimer deadline(10000);
    // Each round uses a new number, so every call really changes the name. The loop ends once one
    // of these changes has come back over the bus, which proves the whole route works.
    for (int n = 0; !told(&probe, "accessible-name"); ++n) {
        if (deadline.hasExpired())
            return false;
        probe.setAccessibleName(QString::number(n));
        QTest::qWait(20);
    }
    // By now m_heard holds signals about the probe, which no test caused.
    forget();
    return true;
}

// Looks only at what has already arrived and does not wait, so the event loop must run between a
// change and this check. A signal matches by its object's path and its first argument, the changed
// property, such as "accessible-name".
bool LKAtSpiReader::told(QObject* view, const QString& change) const
{
    const QString path = objectPath(view);
    return std::any_of(m_heard.begin(), m_heard.end(), [&](const QDBusMessage& m) {
        return m.path() == path && m.arguments().value(0).toString() == change;
    });
}

// Keeps every signal in order of arrival without filtering, so repeated changes are stored
// repeatedly.
void LKAtSpiReader::heard(const QDBusMessage& message)
{
    m_heard.append(message);
}
