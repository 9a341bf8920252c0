/*
 * Shows one of three states as a coloured disc with a glyph on top, and as a word for assistive
 * technology. The static functions map a state to its colours, glyph name and text, so painting
 * and the accessible interface both need only the stored state. setState() is the one place that
 * changes it, and it requests the repaint and announces the change.
 */
#include "ui/stateicon.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

namespace {

class AccessibleStateIcon : public QAccessibleWidget
{
public:
    explicit AccessibleStateIcon(LKStateIcon* icon) : QAccessibleWidget(icon, QAccessible::Graphic)
    {}

    QString text(QAccessible::Text t) const override
    {
        const auto* icon = static_cast<LKStateIcon*>(widget());
        // A name set on the widget replaces the state's text here, but the value below still
        // reports the state.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return LKStateIcon::stateText(icon->state());
        if (t == QAccessible::Value)
            return LKStateIcon::stateText(icon->state());
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* accessible(LKStateIcon* view)
{
    return new AccessibleStateIcon(view);
}

} // namespace

LKStateIcon::LKStateIcon(QWidget* parent) : QWidget(parent)
{
    lkInstallAccessible<LKStateIcon, accessible>();
}

void LKStateIcon::setState(State state)
{
    const bool changed = state != m_state;
    m_state = state;
    update();
    // Setting the same state again repaints but announces nothing. The name is what changes,
    // because it falls back to the state's text.
    if (changed && QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

QColor LKStateIcon::discColor(State state)
{
    // The working state shares the disc and glyph colours of ok; only its glyph and text tell the
    // two apart.
    return state == State::error ? LK::errorCircle() : LK::okCircle();
}

QColor LKStateIcon::glyphColor(State state)
{
    return state == State::error ? LK::errorMark() : LK::green();
}

QString LKStateIcon::glyphName(State state)
{
    switch (state) {
    case State::ok:
        return QStringLiteral("check");
    case State::working:
        return QStringLiteral("sync");
    case State::error:
        return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators; the empty name then finds no icon to draw.
    return {};
}

QString LKStateIcon::stateText(State state)
{
    switch (state) {
    case State::ok:
        return QStringLiteral("Gotowe");
    case State::working:
        return QStringLiteral("W toku");
    case State::error:
        return QStringLiteral("Błąd");
    }
    return {};
}

QRectF LKStateIcon::glyphRect(const QSizeF& size)
{
    // In a 40 × 40 view the glyph starts at (40 - 26) × 0.5 = 7 on both axes.
    return QRectF((size.width() - glyphSize) * 0.5, (size.height() - glyphSize) * 0.5, glyphSize,
                  glyphSize);
}

void LKStateIcon::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath disc;
    disc.addEllipse(LK::viewRect(this));
    painter.fillPath(disc, discColor(m_state));

    // The glyph is rendered for the real pixel density, 52 pixels wide at ratio 2, and then drawn
    // into its 26-point square. When the icon cannot be loaded, the disc stands alone.
    const auto glyph = LK::symbol(glyphName(m_state), glyphSize, glyphColor(m_state),
                                  LK::pixelRatio(painter, this));
    if (glyph)
        painter.drawImage(glyphRect(LK::viewRect(this).size()), *glyph);
}
