#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A text compared as a failure should show it. QCOMPARE of two QStrings goes through
// QTestlib's own QStringView comparison, which prints every letter past ASCII as an escape
// ("\u0105") and which no toString overload reaches; QCOMPARE(LKText(a), LKText(b)) prints
// both as they read.
struct LKText
{
    explicit LKText(const QString& text) : text(text) {}
    bool operator==(const LKText&) const = default;
    QString text;
};

// Found by QTest through argument lookup, before its own template.
inline char* toString(const LKText& shown)
{
    return qstrdup(('"' + shown.text.toUtf8() + '"').constData()); // QTest frees it
}

// Each text of a list on a line of its own, for a failure message.
inline QString lkLines(const QStringList& texts)
{
    return texts.isEmpty() ? QStringLiteral("(none)") : u'\n' + texts.join(u'\n');
}
