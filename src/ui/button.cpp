#include "ui/button.h"

#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {
// The resolution of what is actually painted on (the screen's backing store, or the image a
// view is rendered into), so tinted icons stay crisp at any scale.
qreal targetRatio(QPainter& painter)
{
    const QPaintEngine* engine = painter.paintEngine();
    return engine && engine->paintDevice() ? engine->paintDevice()->devicePixelRatioF()
                                           : painter.device()->devicePixelRatioF();
}

constexpr qreal iconGap = 10;
} // namespace

LKButton::LKButton(QWidget* parent) : QAbstractButton(parent)
{
    // The button has no focus appearance, so it does not take focus from a click.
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
    color.setAlphaF(opacity());
    return color;
}

QColor LKButton::contentColor() const
{
    QColor color = m_kind == Kind::primary ? QColor(Qt::white) : LK::ink();
    color.setAlphaF(opacity());
    return color;
}

QFont LKButton::titleFont() const
{
    return LK::font(m_fontSize, LK::Weight::semibold);
}

LKButton::Geometry LKButton::geometry(bool withIcon) const
{
    const QFontMetricsF metrics(titleFont());
    const qreal tw = metrics.horizontalAdvance(text());
    const qreal th = metrics.height();
    const qreal iconSize = m_fontSize + 8;
    const qreal w = width();
    const qreal h = height();

    const qreal contentWidth = withIcon ? tw + iconSize + iconGap : tw;
    qreal x = (w - contentWidth) * 0.5;
    Geometry geometry;
    if (withIcon) {
        geometry.iconRect = QRectF(x, (h - iconSize) * 0.5, iconSize, iconSize);
        x += iconSize + iconGap;
    }
    geometry.textRect = QRectF(x, (h - th) * 0.5, tw, th);
    return geometry;
}

QSize LKButton::sizeHint() const
{
    const Geometry g = geometry(m_symbolName.has_value());
    const qreal content = g.textRect.width() + (m_symbolName ? m_fontSize + 8 + iconGap : 0);
    return QSize(qCeil(content) + 32, qCeil(m_fontSize * 2.5));
}

void LKButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const qreal radius = cornerRadius();
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(background, fillColor());

    const QColor content = contentColor();
    std::optional<QImage> icon;
    if (m_symbolName)
        icon = LK::symbol(*m_symbolName, m_fontSize + 8, content, targetRatio(painter));

    const Geometry g = geometry(icon.has_value());
    if (icon)
        painter.drawImage(g.iconRect, *icon);

    const QFont font = titleFont();
    painter.setFont(font);
    painter.setPen(content);
    painter.drawText(g.textRect.topLeft() + QPointF(0, QFontMetricsF(font).ascent()), text());
}
