#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <optional>

// The launcher's theme: window size, palette, fonts, segment colours, icons and artwork.
// Sizes are in device-independent pixels (one macOS point each).
namespace LK {

enum class Weight { regular, medium, semibold };

QSizeF size(); // 980 × 736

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

// Inter at the size in device-independent pixels, the desktop font when Inter is missing.
QFont font(qreal size, Weight weight = Weight::regular);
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
