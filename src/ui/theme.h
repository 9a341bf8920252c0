#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

class QPainter;
class QWidget;

// The launcher's theme: window size, palette, fonts, segment colours, icons and artwork.
// Sizes are in device-independent pixels (one macOS point each).
namespace LK {

enum class Weight { regular, medium, semibold };

QSizeF size(); // 980 × 736
// What the desktop's window frame is assumed to add before the real one is known.
QSizeF frameAllowance();

// The uniform scale a window's views draw at: 1, or less on a screen too small for the window
// even at one device pixel per point. Kept on the window; the layout sets it.
qreal viewScale(const QWidget* view);
void setViewScale(QWidget* window, qreal scale);
// The view's own rectangle in the points it draws in: its size divided by the scale.
QRectF viewRect(const QWidget* view);
// Scales the view's painter so that it draws in those points.
void scalePainter(QPainter& painter, const QWidget* view);
// Device pixels per point of what the view's painter paints on (the screen's backing store,
// or the image a view is rendered into), its scale included, so icons stay crisp at any scale.
qreal pixelRatio(QPainter& painter, const QWidget* view);

// A 24-bit 0xRRGGBB value (top byte ignored) as an sRGB colour.
QColor rgb(quint32 value, qreal alpha = 1.0);

const QColor& green();
const QColor& ink();
const QColor& muted();
const QColor& note();
const QColor& tile();
const QColor& field();
const QColor& soft();
const QColor& okCircle();
const QColor& errorCircle();
const QColor& errorMark();

// Inter at the size in device-independent pixels, the desktop font when Inter is missing or
// when $LK_NO_INTER is set (so the fallback can be seen and tested with Inter installed).
QFont font(qreal size, Weight weight = Weight::regular);
bool usesInter();

// The keyboard focus ring: accent colour, stroke width, and its gap to the control's edge.
const QColor& focusRing();
qreal focusRingWidth();
qreal focusRingGap();

// The menu button in the window's top right corner: a rounded square with three bars.
struct MenuButtonLook
{
    qreal side;      // of the square
    qreal radius;    // of its corners
    qreal barLength; // each bar of the glyph
    qreal barHeight;
    qreal barPitch; // from one bar's centre line to the next
    QColor idle;    // the square's fill
    QColor hot;     // under the pointer or with keyboard focus
    QColor pressed;
    QColor glyph;
};
const MenuButtonLook& menuButton();

// How far a fixed text may be squeezed to fit its place: letter spacing down to
// -maxTracking() px per character, then one pixel smaller.
qreal maxTracking();
qreal maxSizeStep();
// font, or the least squeezed variant of it whose advance of text is at most width. The
// most squeezed variant when none fits (the caller elides what still does not fit).
QFont fitted(const QFont& font, const QString& text, qreal width);

// The outline bounds of text drawn with font at the origin (its baseline at y 0): exact,
// unlike the font's own estimate. Empty for an empty text.
QRectF inkBounds(const QFont& font, const QString& text);

// Room kept between a button's edge and its content.
qreal textInset();
// Room kept between a label's free end and its text.
qreal textClearance();
// JetBrains Mono, registered on first use; the system monospaced font when it is missing.
QFont mono(qreal size);
// family at size in pixels when the font database knows it, else the system's fixed font.
QFont monoFrom(const QString& family, qreal size);

QColor segmentColor(int index, int of, bool active = true);

// "Material-" + name tinted with color (source-atop), size × size points rendered at the
// given device pixel ratio. Nothing when no such icon exists. A new image each call.
std::optional<QImage> symbol(const QString& name, qreal size, const QColor& color,
                             qreal devicePixelRatio = 1.0);

// The named image: the Qt resources first, then "<name>.png" in the installed resources
// folder. Vector artwork is rendered at pixelSize when one is given, else at its own size.
std::optional<QImage> image(const QString& name, const QSize& pixelSize = {});

// The named image's own size (an SVG's default size), found as image() finds it, without
// rendering it. Nothing when there is no such image.
std::optional<QSizeF> imageSize(const QString& name);

// Where image() looks for "<name>.png" after the resources: $LK_RESOURCE_DIR when set,
// else <bin>/../share/boiskor-launcher/resources when it exists, else <bin>/resources.
QString resourceFolder();

} // namespace LK
