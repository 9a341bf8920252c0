#pragma once

#include <QByteArrayView>
#include <QJsonValue>
#include <QString>
#include <QStringView>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

// Reads a JSON text front to back without building a document of it: a list of many entries
// is taken one entry at a time, where QJsonDocument would hold every one of them (several
// times their text) at once. Reads exactly what QJsonDocument::fromJson reads: one object or
// array after an optional UTF-8 byte order mark, the same numbers and escapes, the last of a
// key twice in an object counting. The caller walks the text in order: after enterObject(),
// nextMember() until false, reading each member's value before the next; after enterArray(),
// nextElement() the same. Any fault makes failed() true and every later call false.
class LKJsonReader
{
public:
    explicit LKJsonReader(QByteArrayView text);

    // The first character of the next value ('{', '[', '"', a digit…); 0 at the end.
    char peek();
    // The next value is an object (or array) and is entered: false and failed() otherwise.
    bool enterObject();
    bool enterArray();
    // In an object: the next member's key, and its value is next; false once the object
    // has ended (it is left) or on a fault.
    bool nextMember(QString* key);
    // In an array: true when another element is next; false once it has ended or on a fault.
    bool nextElement();
    // The next value, whole (objects and arrays as QJsonObject and QJsonArray); undefined on
    // a fault.
    QJsonValue value();
    // Passes over the next value without keeping it.
    bool skip();
    // The next value is an object: the values of the keys named go into values, in the keys'
    // order (undefined when missing), every other member is passed over. False when it is no
    // object (then passed over) or on a fault.
    bool readObject(std::initializer_list<QStringView> keys, QJsonValue* values);
    // The next value is an array: take reads each element and says whether it was sound; after
    // one that was not, the rest are passed over. False when it is no array (then passed over),
    // an element was not sound, or on a fault.
    bool readArray(const std::function<bool()>& take);
    // Nothing but whitespace is left, every container was left, and nothing failed.
    bool atEnd();
    bool failed() const { return m_failed; }

private:
    bool fail();
    QJsonValue undefined();
    char token();
    bool enter(char open, char close);
    bool next(char close);
    std::optional<QString> string();
    QJsonValue number();
    QJsonValue read(bool keep);

    const char* m_at;
    const char* m_end;
    std::string m_open;   // the closing character of each container entered
    bool m_fresh = false; // nothing read yet in the innermost container
    bool m_failed = false;
};
