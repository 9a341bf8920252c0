#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

// What a screen reader gets from this process: its accessible objects read over the desktop's
// accessibility bus, outside Qt's accessibility classes. Qt's bridge passes on only a part of
// what QAccessible offers (a text Value, for one, is dropped). Needs the accessibility test
// session (a11y-session.sh) and a shown window.
class LKAtSpiReader : public QObject
{
    Q_OBJECT

public:
    ~LKAtSpiReader() override;

    // Connects to the accessibility bus and finds this application among the registry's;
    // false with error() when either fails.
    bool open();
    QString error() const { return m_error; }

    // A property of the object's Accessible interface ("Name", "Description"), or a text
    // starting "<no answer" when the bridge does not answer.
    QString read(QObject* view, const QString& property);

    // An object as a screen reader meets it: its name, its role ("push button", "popup
    // menu"), and its states by their names ("enabled", "focused", "showing").
    struct Node
    {
        QString path;
        QString name;
        QString role;
        QStringList states;
    };
    Node node(QObject* view);
    // The object's children in the order they are read (a menu's items).
    QList<Node> children(QObject* view);

    // Asks the registry for property-change events, as a screen reader does, and waits until
    // Qt tells them. Events heard from then on are kept.
    bool listen();
    // Whether an event of that kind ("accessible-name") came for the object.
    bool told(QObject* view, const QString& change) const;
    void forget() { m_heard.clear(); }

private slots:
    void heard(const QDBusMessage& message);

private:
    QString propertyAt(const QString& path, const QString& property);
    Node nodeAt(const QString& path);
    QDBusMessage call(const QString& path, const QString& method);

    std::optional<QDBusConnection> m_bus;
    QString m_app; // this process's name on the accessibility bus
    QString m_error;
    QList<QDBusMessage> m_heard;
};
