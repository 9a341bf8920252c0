/*
 * Measures and draws the push button and lets Return click it. paintEvent() first settles whether
 * the icon is shown, then takes the font and all positions from geometry() for that choice.
 * titleRoom(), titleFont() and geometry() take the same withIcon flag, and it must agree between
 * them, or the title would be squeezed for one layout and placed by another.
 */
#include "ui/button.h"

#include "ui/keys.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {
constexpr qreal iconGap = 10;
} // namespace

LKButton::LKButton(QWidget* parent) : QAbstractButton(parent)
{
    // Focus comes from the keyboard only; a click acts without taking it.
    setFocusPolicy(Qt::TabFocus);
}

LKButton::LKButton(const QString& title, Kind kind, const std::optional<QString>& symbol,
                   qreal fontSize, QWidget* parent)
    : LKButton(parent)
{
    setTitle(title);
    m_kind = kind;
    m_symbolName = symbol;
    m_fontSize = fontSize;
}

void LKButton::setKind(Kind kind)
{
    m_kind = kind;
    update();
}

void LKButton::setTitle(const QString& title)
{
    // The title is kept as QAbstractButton's own text, so text() is its only store.
    setText(title);
    update();
}

void LKButton::setSymbolName(const std::optional<QString>& name)
{
    m_symbolName = name;
    update();
}

void LKButton::setSymbolNameText(const QString& name)
{
    setSymbolName(name.isEmpty() ? std::nullopt : std::optional<QString>(name));
}

QColor LKButton::fillColor() const
{
    QColor color = m_kind == Kind::primary ? LK::green() : LK::soft();
    // A disabled button fades its fill here and its content in contentColor() by the same factor.
    color.setAlphaF(opacity());
    return color;
}

QColor LKButton::contentColor() const
{
    QColor color = m_kind == Kind::primary ? QColor(Qt::white) : LK::ink();
    color.setAlphaF(opacity());
    return color;
}

qreal LKButton::iconSize() const
{
    return m_fontSize + 8;
}

qreal LKButton::titleRoom(bool withIcon) const
{
    // Both insets come off the width, and with an icon its size and gap too: at font size 14 that
    // is 22 + 10 = 32.
    return LK::viewRect(this).width() - 2 * LK::textInset() - (withIcon ? iconSize() + iconGap : 0);
}

QFont LKButton::titleFont(bool withIcon) const
{
    return LK::fitted(LK::font(m_fontSize, LK::Weight::semibold), text(), titleRoom(withIcon));
}

bool LKButton::iconFits() const
{
    // Measured with the font already squeezed for the narrower room, so the icon is dropped only
    // when squeezing was not enough.
    return QFontMetricsF(titleFont(true)).horizontalAdvance(text()) <= titleRoom(true);
}

LKButton::Geometry LKButton::geometry(bool withIcon) const
{
    Geometry geometry;
    geometry.font = titleFont(withIcon);
    const QFontMetricsF metrics(geometry.font);
    const qreal tw = metrics.horizontalAdvance(text());
    const qreal th = metrics.height();
    // The ink, not the advance, is centred: side bearings differ from glyph to glyph.
    const QRectF ink = LK::inkBounds(geometry.font, text());
    const qreal w = LK::viewRect(this).width();
    const qreal h = LK::viewRect(this).height();

    const qreal contentWidth = withIcon ? ink.width() + iconSize() + iconGap : ink.width();
    // With a width of 200, ink 80 wide and a 22-unit icon, the content is 112 wide and starts at x
    // = 44; the ink then starts at 44 + 32 = 76.
    qreal x = (w - contentWidth) * 0.5;
    if (withIcon) {
        geometry.iconRect = QRectF(x, (h - iconSize()) * 0.5, iconSize(), iconSize());
        x += iconSize() + iconGap;
    }
    // Shifted back by the ink's left offset, so that the ink and not the text box begins at x.
    geometry.textRect = QRectF(x - ink.left(), (h - th) * 0.5, tw, th);
    geometry.baseline = geometry.textRect.topLeft() + QPointF(0, metrics.ascent());
    return geometry;
}

QSize LKButton::sizeHint() const
{
    // Uses the unsqueezed font and counts the icon whenever a symbol is set, so the hint leaves
    // room for both. At font size 14 the height is 35.
    const QFontMetricsF metrics(LK::font(m_fontSize, LK::Weight::semibold));
    const qreal content =
        metrics.horizontalAdvance(text()) + (m_symbolName ? iconSize() + iconGap : 0);
    return QSize(qCeil(content + 2 * LK::textInset()), qCeil(m_fontSize * 2.5));
}

void LKButton::keyPressEvent(QKeyEvent* event)
{
    if (!lkClickOnReturn(this, event))
        QAbstractButton::keyPressEvent(event);
}

void LKButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);

    const qreal radius = cornerRadius();
    QPainterPath background;
    background.addRoundedRect(LK::viewRect(this), radius, radius);
    painter.fillPath(background, fillColor());

    const QColor content = contentColor();
    // The icon gives way when the title would not fit beside it (a wide fallback font).
    std::optional<QImage> icon;
    if (m_symbolName && iconFits())
        icon = LK::symbol(*m_symbolName, iconSize(), content, LK::pixelRatio(painter, this));

    // Depends on the image actually obtained, not on the name: when no image comes back, the title
    // is centred alone.
    const Geometry g = geometry(icon.has_value());
    if (icon)
        painter.drawImage(g.iconRect, *icon);

    painter.setFont(g.font);
    painter.setPen(content);
    painter.drawText(g.baseline, text());
}
