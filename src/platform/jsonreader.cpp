/*
 * Walks JSON text with one forward cursor and a stack of the closing brackets still expected.
 * Entering a container pushes its closer; stepping to the next member or element consumes the
 * comma, or pops the closer at the end. The caller's loops and the recursion in read() share this
 * state, so they can be mixed at any depth. A fault sets a flag that is not cleared again, which
 * makes the stepping functions return false and so ends such loops.
 */
#include "platform/jsonreader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// As deep as QJsonDocument reads.
constexpr std::size_t nestingLimit = 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives -1 for a character that is no hex digit, which string() turns into a fault.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One UTF-8 sequence from at, which it passes; nothing for an invalid, overlong or truncated
// one, or one that encodes a surrogate or lies beyond U+10FFFF.
std::optional<char32_t> utf8(const char*& at, const char* end)
{
    const auto lead = uchar(*at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    int more = 0;
    char32_t c = 0;
    char32_t least = 0;
    // The bytes c0 and c1 could only begin overlong forms of ASCII, so two-byte leads start at c2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        more = 1;
        c = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        more = 2;
        c = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        more = 3;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    // The distance counts the lead byte too, so a sequence with two more bytes needs at least
    // three left.
    if (end - at <= more)
        return std::nullopt;
    for (int i = 1; i <= more; ++i) {
        const auto b = uchar(at[i]);
        if ((b & 0xc0) != 0x80)
            return std::nullopt;
        // Each following byte adds six bits: c3 a9 gives 3, then 3 * 64 + 0x29 = 0xe9.
        c = (c << 6) | (b & 0x3f);
    }
    // The lead byte alone does not rule out overlong forms: e0 80 80 decodes to 0, below the 0x800
    // that three bytes must reach.
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return std::nullopt;
    at += more + 1;
    return c;
}

void append(QString& out, char32_t c)
{
    // QString holds UTF-16, so U+1F600 goes in as the pair d83d de00.
    if (c > 0xffff) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(char16_t(c));
    }
}

} // namespace

LKJsonReader::LKJsonReader(QByteArrayView text)
    : m_at(text.data()), m_end(text.data() + text.size())
{
    if (m_end - m_at > 3 && uchar(m_at[0]) == 0xef && uchar(m_at[1]) == 0xbb &&
        uchar(m_at[2]) == 0xbf)
        m_at += 3;
}

bool LKJsonReader::fail()
{
    m_failed = true;
    return false;
}

QJsonValue LKJsonReader::undefined()
{
    m_failed = true;
    return QJsonValue::Undefined;
}

char LKJsonReader::peek()
{
    while (m_at < m_end && isSpace(*m_at))
        ++m_at;
    // A NUL byte in the text gives the same result as the end; atEnd() tells them apart by
    // position.
    return m_at < m_end ? *m_at : '\0';
}

char LKJsonReader::token()
{
    const char c = peek();
    if (c)
        ++m_at;
    return c;
}

bool LKJsonReader::enter(char open, char close)
{
    // The depth is checked before the push, which also bounds the recursion of read().
    if (m_failed || m_open.size() >= nestingLimit || token() != open)
        return fail();
    m_open += close;
    m_fresh = true;
    return true;
}

bool LKJsonReader::enterObject()
{
    return enter('{', '}');
}

bool LKJsonReader::enterArray()
{
    return enter('[', ']');
}

// Past the separator before the next member or element: true when one follows, false when
// the container ended here (it is left) or on a fault.
bool LKJsonReader::next(char close)
{
    // The innermost container must be of the kind asked for: nextElement() inside an object is a
    // fault, as is any step after the outermost container was left.
    if (m_failed || m_open.empty() || m_open.back() != close)
        return fail();
    // One flag serves every depth: stepping to a nested container has already cleared it for the
    // parent, so it is still right for the parent after the pop.
    const bool first = m_fresh;
    m_fresh = false;
    const char c = peek();
    if (c == close) {
        ++m_at;
        m_open.pop_back();
        return false;
    }
    // In "[,1]" the comma is not noticed here; it fails when the element's value is read.
    if (first)
        return true;
    if (token() != ',')
        return fail();
    // "[1,]" and "{"a":1,}" are not JSON.
    if (peek() == close)
        return fail();
    return true;
}

bool LKJsonReader::nextMember(QString* key)
{
    if (!next('}'))
        return false;
    if (token() != '"')
        return fail();
    std::optional<QString> name = string();
    if (!name || token() != ':')
        return fail();
    *key = std::move(*name);
    return true;
}

bool LKJsonReader::nextElement()
{
    return next(']');
}

// The string after its opening quote, escapes resolved.
std::optional<QString> LKJsonReader::string()
{
    // The first pass checks the UTF-8 and looks for a backslash. Without one, the whole span is
    // converted at once; otherwise the cursor goes back to the start and the text is decoded
    // character by character.
    const char* start = m_at;
    bool escaped = false;
    while (m_at < m_end && *m_at != '"') {
        if (*m_at == '\\') {
            escaped = true;
            break;
        }
        if (!utf8(m_at, m_end)) {
            fail();
            return std::nullopt;
        }
    }
    QString out;
    if (!escaped) {
        out = QString::fromUtf8(start, m_at - start);
    } else {
        m_at = start;
        while (m_at < m_end && *m_at != '"') {
            if (*m_at != '\\') {
                const std::optional<char32_t> c = utf8(m_at, m_end);
                if (!c) {
                    fail();
                    return std::nullopt;
                }
                append(out, *c);
                continue;
            }
            if (m_end - m_at < 2) {
                fail();
                return std::nullopt;
            }
            const char e = m_at[1];
            m_at += 2;
            char32_t c = 0;
            switch (e) {
            case 'b':
                c = 0x08;
                break;
            case 'f':
                c = 0x0c;
                break;
            case 'n':
                c = 0x0a;
                break;
            case 'r':
                c = 0x0d;
                break;
            case 't':
                c = 0x09;
                break;
            case 'u':
                if (m_end - m_at < 4) {
                    fail();
                    return std::nullopt;
                }
                for (int i = 0; i < 4; ++i) {
                    const int d = hexDigit(*m_at++);
                    if (d < 0) {
                        fail();
                        return std::nullopt;
                    }
                    c = (c << 4) | char32_t(d);
                }
                break;
            default:
                // Any other character stands for itself, as QJsonDocument takes it.
                if (uchar(e) >= 0x80) {
                    fail();
                    return std::nullopt;
                }
                // This also covers the escaped quote, backslash and slash.
                c = char32_t(e);
            }
            append(out, c);
        }
    }
    // The closing quote, and something after it: a text never ends in a string.
    if (m_end - m_at < 2) {
        fail();
        return std::nullopt;
    }
    ++m_at;
    return out;
}

// A number as QJsonDocument scans and keeps it: a whole one that fits as an integer.
QJsonValue LKJsonReader::number()
{
    const char* start = m_at;
    const auto digits = [&] {
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
    };
    bool whole = true;
    if (m_at < m_end && *m_at == '-')
        ++m_at;
    // A leading zero stands alone: of "012" only the 0 is taken, and the 1 then fails where a
    // comma or closer is expected.
    if (m_at < m_end && *m_at == '0')
        ++m_at;
    else
        digits();
    if (m_at < m_end && *m_at == '.') {
        whole = false;
        ++m_at;
        digits();
    }
    if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
        whole = false;
        ++m_at;
        if (m_at < m_end && (*m_at == '-' || *m_at == '+'))
            ++m_at;
        digits();
    }
    // A number is always inside a container, so at least the closer has to follow it.
    if (m_at >= m_end)
        return undefined();
    // Refers to the text without copying it, which is enough because it is only used within this
    // call.
    const QByteArray text = QByteArray::fromRawData(start, m_at - start);
    bool ok = false;
    if (whole) {
        // A whole number too large for 64 bits leaves ok false and is read as a double below.
        const qint64 n = text.toLongLong(&ok);
        if (ok)
            return n;
    }
    const double d = text.toDouble(&ok);
    if (!ok)
        return undefined();
    // Turns 1e3 or 2.0 into an integer. The range is tested before the cast, which is undefined
    // for values that do not fit; the upper bound is exclusive because 2^63 itself is one too
    // many.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
        double(qint64(d)) == d)
        return qint64(d);
    return d;
}

QJsonValue LKJsonReader::read(bool keep)
{
    const char c = peek();
    // A text is one object or array.
    if (m_failed || (m_open.empty() && c != '{' && c != '['))
        return undefined();
    const auto literal = [&](const char* word, const QJsonValue& v) -> QJsonValue {
        const auto n = qsizetype(std::strlen(word));
        // One character more than the word must be left, since a literal too is followed by at
        // least a closer.
        if (m_end - m_at <= n || QByteArrayView(m_at, n) != QByteArrayView(word, n))
            return undefined();
        m_at += n;
        return v;
    };
    switch (c) {
    case '{': {
        // The result needs no check: if entering fails, nextMember() returns false at once and the
        // fault is reported after the loop.
        enterObject();
        QJsonObject object;
        QString key;
        while (nextMember(&key)) {
            const QJsonValue v = read(keep);
            if (keep)
                object.insert(key, v);
        }
        // After a fault the object may be half filled, so it is discarded rather than returned.
        return m_failed ? QJsonValue::Undefined : QJsonValue(object);
    }
    case '[': {
        enterArray();
        QJsonArray array;
        while (nextElement()) {
            const QJsonValue v = read(keep);
            if (keep)
                array.append(v);
        }
        return m_failed ? QJsonValue::Undefined : QJsonValue(array);
    }
    case '"': {
        ++m_at;
        std::optional<QString> s = string();
        return s ? QJsonValue(*s) : QJsonValue::Undefined;
    }
    case 'n':
        return literal("null", QJsonValue::Null);
    case 't':
        return literal("true", true);
    case 'f':
        return literal("false", false);
    // A number may start with its point: number() then finds no whole digits and reads .5 as 0.5.
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return number();
    // Also reached at the end of the text and at a stray comma or closer, where a value was due.
    default:
        return undefined();
    }
}

QJsonValue LKJsonReader::value()
{
    const QJsonValue v = read(true);
    return m_failed ? QJsonValue::Undefined : v;
}

bool LKJsonReader::skip()
{
    // Goes through the same parsing as value(), so faults in skipped parts are still found; the
    // containers it returns are empty.
    read(false);
    return !m_failed;
}

bool LKJsonReader::atEnd()
{
    return !m_failed && m_open.empty() && peek() == '\0' && m_at == m_end;
}

bool LKJsonReader::readObject(std::initializer_list<QStringView> keys, QJsonValue* values)
{
    // Done before anything can fail, so the caller finds no stale entries. The array needs room
    // for as many values as there are keys.
    for (std::size_t i = 0; i < keys.size(); ++i)
        values[i] = QJsonValue::Undefined;
    // Another type is not a fault: the value is passed over and failed() stays false if it was
    // well formed, so the caller can go on with what follows.
    if (peek() != '{') {
        skip();
        return false;
    }
    enterObject();
    QString key;
    while (nextMember(&key)) {
        // The position in keys is the index in values: with keys "a" and "b", member "b" fills
        // values[1]. A repeated member overwrites the earlier one.
        const auto* const known = std::find(keys.begin(), keys.end(), key);
        if (known == keys.end())
            skip();
        else
            values[known - keys.begin()] = value();
    }
    return !m_failed;
}

bool LKJsonReader::readArray(const std::function<bool()>& take)
{
    if (peek() != '[') {
        skip();
        return false;
    }
    enterArray();
    bool sound = true;
    while (nextElement()) {
        // take() has to consume exactly one element, or the next step finds no comma and fails.
        // After a refusal the loop goes on skipping, so that the cursor ends behind the array and
        // the caller can continue.
        if (sound)
            sound = take();
        else
            skip();
    }
    return sound && !m_failed;
}
