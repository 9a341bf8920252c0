/*
 * Supplies the look shared by the widgets: scale, palette, fonts, segment colours and images. A
 * view's painting goes through viewScale(), which reads a property kept on the top-level window;
 * viewRect() and scalePainter() must be used together, since one enlarges the coordinates by the
 * factor the other shrinks them by. Fonts are registered when first asked for and fall back to the
 * system's. Images are found by imagePath(), and symbol() tints what image() returns. The font
 * functions need the application object to exist.
 */
#include "ui/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QImageReader>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QVariant>
#include <QWidget>
#include <cmath>

namespace LK {

namespace {

const QString monoFamily = QStringLiteral("JetBrains Mono");
const QString interfaceFamily = QStringLiteral("Inter");

// Loads an embedded font file into the application's font database; a missing file is fine.
void addFont(const QString& path)
{
    if (QFile::exists(path))
        QFontDatabase::addApplicationFont(path);
}

bool interRegistered()
{
    // The static initialiser runs once, so repeated calls do not load the files again. The result
    // says that registration was attempted, not that the family exists; usesInter() checks that
    // separately.
    static const bool done = [] {
        for (const char* style : {"Regular", "Medium", "SemiBold"})
            addFont(QStringLiteral(":/fonts/Inter-%1.otf").arg(QLatin1String(style)));
        return true;
    }();
    return done;
}

bool monoRegistered()
{
    static const bool done = [] {
        addFont(QStringLiteral(":/fonts/JetBrainsMono-Regular.ttf"));
        return true;
    }();
    return done;
}

bool hasSemibold(const QString& family)
{
    // Font creation asks this each time, so the answer is remembered per family. Faces added to a
    // family after its first lookup are not noticed.
    static QHash<QString, bool> known;
    const auto found = known.constFind(family);
    if (found != known.constEnd())
        return *found;
    bool semibold = false;
    for (QString style : QFontDatabase::styles(family)) {
        style.remove(QLatin1Char(' ')); // "Semi Bold", "SemiBold", "Demibold"…
        semibold |= style.contains(QLatin1String("semibold"), Qt::CaseInsensitive) ||
                    style.contains(QLatin1String("demibold"), Qt::CaseInsensitive);
    }
    known.insert(family, semibold);
    return semibold;
}

int pixels(qreal size)
{
    // A font's pixel size must be a whole number above zero: 12.5 becomes 13 and 0.3 becomes 1.
    return std::max(1, qRound(size));
}

// Renders an SVG at pixelSize, or at its own size when none is given.
std::optional<QImage> renderSvg(const QString& path, const QSize& pixelSize)
{
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return std::nullopt;
    // A default-constructed QSize is invalid and selects the artwork's own size. A size of 0 × 0
    // counts as valid and is turned away by the next check.
    const QSize size = pixelSize.isValid() ? pixelSize : renderer.defaultSize();
    if (size.isEmpty())
        return std::nullopt;
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before anything is blended onto
    // it.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return out;
}

std::optional<QImage> readImage(const QString& path)
{
    QImageReader reader(path);
    QImage out = reader.read();
    if (out.isNull())
        return std::nullopt;
    return out;
}

// The file behind a named image: embedded SVG, embedded PNG, then the resources folder.
QString imagePath(const QString& name)
{
    if (name.isEmpty())
        return {};
    // The order decides which file wins: with both embedded, the SVG hides the PNG.
    for (const char* candidate : {":/images/%1.svg", ":/images/%1.png"}) {
        QString path = QString::fromLatin1(candidate).arg(name);
        if (QFile::exists(path))
            return path;
    }
    const QString file = QDir(resourceFolder()).filePath(name + QStringLiteral(".png"));
    return QFile::exists(file) ? file : QString();
}

} // namespace

QSizeF size()
{
    return QSizeF(980, 736);
}

QSizeF frameAllowance()
{
    return QSizeF(0, 40);
}

qreal viewScale(const QWidget* view)
{
    bool ok = false;
    // A missing or non-numeric property leaves ok false and gives 1. Values of 1 and above, zero
    // and negatives also give 1, so callers can divide by the result.
    const qreal scale = view->window()->property("lkViewScale").toReal(&ok);
    return ok && scale > 0 && scale < 1 ? scale : 1.0;
}

void setViewScale(QWidget* window, qreal scale)
{
    // viewScale() looks on the view's top-level window, so the property has an effect only when
    // set there.
    window->setProperty("lkViewScale", scale);
}

QRectF viewRect(const QWidget* view)
{
    const qreal scale = viewScale(view);
    // A view 490 pixels wide at scale 0.5 is 980 points wide.
    return QRectF(0, 0, view->width() / scale, view->height() / scale);
}

void scalePainter(QPainter& painter, const QWidget* view)
{
    // Left alone at full size, so the drawing there stays exactly as it is.
    const qreal scale = viewScale(view);
    if (scale != 1)
        painter.scale(scale, scale);
}

qreal pixelRatio(QPainter& painter, const QWidget* view)
{
    // The engine's device is the surface that receives the pixels, which can differ from the
    // widget when it is rendered into an image. The painter's own device is the fallback.
    const QPaintEngine* engine = painter.paintEngine();
    const qreal device = engine && engine->paintDevice()
                             ? engine->paintDevice()->devicePixelRatioF()
                             : painter.device()->devicePixelRatioF();
    // At device ratio 2 and view scale 0.75, one point covers 1.5 pixels.
    return device * viewScale(view);
}

QColor rgb(quint32 value, qreal alpha)
{
    // Each channel is one byte: 0x018544 splits into 1, 133 and 68.
    const int r = (value >> 16) & 0xFF;
    const int g = (value >> 8) & 0xFF;
    const int b = value & 0xFF;
    return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, float(alpha));
}

// The palette functions build their colour on the first call and keep it in a static, so the
// returned references stay valid and do not depend on the order in which globals are initialised.
const QColor& green()
{
    static const QColor c = rgb(0x018544);
    return c;
}
const QColor& ink()
{
    static const QColor c = rgb(0x081028);
    return c;
}
const QColor& muted()
{
    static const QColor c = rgb(0x606B87);
    return c;
}
const QColor& note()
{
    static const QColor c = rgb(0x556679);
    return c;
}
const QColor& tile()
{
    static const QColor c = rgb(0xF2F8FD);
    return c;
}
const QColor& field()
{
    static const QColor c = rgb(0xEEF0F2);
    return c;
}
const QColor& soft()
{
    static const QColor c = rgb(0xEBF2FB);
    return c;
}
const QColor& okCircle()
{
    static const QColor c = rgb(0xD5F9D2);
    return c;
}
const QColor& errorCircle()
{
    static const QColor c = rgb(0xFCE3E0);
    return c;
}
const QColor& errorMark()
{
    static const QColor c = rgb(0xC0392B);
    return c;
}

bool usesInter()
{
    if (qEnvironmentVariableIsSet("LK_NO_INTER"))
        return false;
    // Registration has to come before the lookup, or the embedded faces would not be found. A copy
    // installed on the system counts as well.
    interRegistered();
    return QFontDatabase::hasFamily(interfaceFamily);
}

const QColor& focusRing()
{
    return green();
}

qreal focusRingWidth()
{
    return 2;
}

qreal focusRingGap()
{
    return 2;
}

const MenuButtonLook& menuButton()
{
    // Whole-pixel bars at scale 1: 36 points square, the bars 16 × 2 six points apart.
    static const MenuButtonLook look{36, 10, 16, 2, 6, soft(), rgb(0xDCE7F5), rgb(0xCCDAEE), ink()};
    return look;
}

qreal maxTracking()
{
    return 0.5;
}

qreal maxSizeStep()
{
    return 1;
}

qreal textInset()
{
    return 8;
}

qreal textClearance()
{
    return 4;
}

QFont fitted(const QFont& font, const QString& text, qreal width)
{
    const auto advance = [&text](const QFont& f) {
        return QFontMetricsF(f).horizontalAdvance(text);
    };
    if (text.isEmpty() || advance(font) <= width)
        return font;
    QFont f = font;
    // This is -1 for a font whose size was set in points.
    const int pixelSize = font.pixelSize();
    // Tracking first (the size stays as designed), then the size step with tracking again.
    for (const int step : {0, 1}) {
        // Stops before the pixel size would reach 0, which is not a valid size. A font sized in
        // points also ends here, so it is only tightened, never made smaller.
        if (step > maxSizeStep() || (step && pixelSize <= 1))
            break;
        if (pixelSize > 0)
            f.setPixelSize(pixelSize - step);
        else
            f.setPointSizeF(font.pointSizeF() - step);
        // For a 14-pixel font the attempts run 14 at 0, -0.25 and -0.5, then 13 at the same three;
        // the first that fits is returned.
        for (const qreal tracking : {0.0, -0.25, -0.5}) {
            if (-tracking > maxTracking())
                break;
            f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
            if (advance(f) <= width)
                return f;
        }
    }
    // Nothing fitted, so f still holds the last attempt, the tightest one.
    return f;
}

QRectF inkBounds(const QFont& font, const QString& text)
{
    if (text.isEmpty())
        return {};
    QPainterPath path;
    // With the baseline at y 0, ink above it has negative y, so the top of the bounds is usually
    // negative.
    path.addText(QPointF(0, 0), font, text);
    return path.boundingRect();
}

QFont font(qreal size, Weight weight)
{
    QFont f = usesInter() ? QFont(interfaceFamily)
                          : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(pixels(size));
    switch (weight) {
    case Weight::regular:
        f.setWeight(QFont::Normal);
        break;
    case Weight::medium:
        f.setWeight(QFont::Medium);
        break;
    case Weight::semibold:
        // A family without a semibold face would be drawn bold, much wider than the
        // layout allows: medium (or regular) keeps the fallback's texts in their places.
        f.setWeight(hasSemibold(f.family()) ? QFont::DemiBold : QFont::Medium);
        break;
    }
    return f;
}

QFont mono(qreal size)
{
    // monoFrom() looks the family up in the font database, so the embedded file must be registered
    // first.
    monoRegistered();
    return monoFrom(monoFamily, size);
}

QFont monoFrom(const QString& family, qreal size)
{
    QFont f = !family.isEmpty() && QFontDatabase::hasFamily(family)
                  ? QFont(family)
                  : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixels(size));
    f.setWeight(QFont::Normal);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QColor segmentColor(int index, int of, bool active)
{
    // The hue runs from 0 (red) at the first index to 0.34 (green) at index of - 1. The lower
    // limit of 1 avoids dividing by zero when there is a single segment.
    const int divisor = std::max(of - 1, 1);
    const double hue = double(index) / double(divisor) * 0.34;
    const double saturation = active ? 0.8 : 0.12;
    const double brightness = active ? 0.85 : 0.97;
    // HSV to RGB in doubles: QColor's HSV keeps only 1/100 degree steps.
    const double h = std::fmod(std::max(hue, 0.0), 1.0) * 6.0;
    // The colour circle has six sectors, and f is the position within one. For index 31 of 32, h
    // is 0.34 × 6 = 2.04, so the sector is 2 and f is 0.04.
    const int sector = int(std::floor(h)) % 6;
    const double f = h - std::floor(h);
    const double p = brightness * (1 - saturation);
    const double q = brightness * (1 - saturation * f);
    const double t = brightness * (1 - saturation * (1 - f));
    double r = 0, g = 0, b = 0;
    // In each sector one channel has full brightness, one the minimum p, and the third either
    // falls (q) or rises (t). The active last segment of 32 falls in sector 2: red 0.17, green
    // 0.85, blue about 0.197.
    switch (sector) {
    case 0:
        r = brightness, g = t, b = p;
        break;
    case 1:
        r = q, g = brightness, b = p;
        break;
    case 2:
        r = p, g = brightness, b = t;
        break;
    case 3:
        r = p, g = q, b = brightness;
        break;
    case 4:
        r = t, g = p, b = brightness;
        break;
    default:
        r = brightness, g = p, b = q;
        break;
    }
    return QColor::fromRgbF(float(r), float(g), float(b), 1.0f);
}

std::optional<QImage> symbol(const QString& name, qreal size, const QColor& color,
                             qreal devicePixelRatio)
{
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Rounded up so the bitmap is never smaller than the place it fills: 26 points at ratio 1.25
    // are 32.5 pixels, giving 33.
    const int side = std::max(1, int(std::ceil(size * ratio)));
    const auto icon = image(QStringLiteral("Material-") + name, QSize(side, side));
    if (!icon)
        return std::nullopt;
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        // An SVG arrives at exactly this size, but a PNG keeps its own and is scaled here.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, side, side), *icon);
        // Source-atop keeps the alpha already drawn and replaces only the colour, so the icon's
        // shape and soft edges survive the fill. The painter ends with this block, before the
        // image is changed again and returned.
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(QRect(0, 0, side, side), color);
    }
    out.setDevicePixelRatio(ratio);
    return out;
}

std::optional<QImage> image(const QString& name, const QSize& pixelSize)
{
    const QString path = imagePath(name);
    if (path.isEmpty())
        return std::nullopt;
    if (path.endsWith(QLatin1String(".svg")))
        return renderSvg(path, pixelSize);
    // pixelSize has no effect on raster files; they come back at their stored size.
    return readImage(path);
}

std::optional<QSizeF> imageSize(const QString& name)
{
    const QString path = imagePath(name);
    if (path.isEmpty())
        return std::nullopt;
    if (path.endsWith(QLatin1String(".svg"))) {
        QSvgRenderer renderer(path);
        if (!renderer.isValid())
            return std::nullopt;
        return QSizeF(renderer.defaultSize());
    }
    QImageReader reader(path);
    // The reader can report the size without decoding the pixels; an invalid size means it could
    // not be determined.
    const QSize size = reader.size();
    if (!size.isValid())
        return std::nullopt;
    return QSizeF(size);
}

QString resourceFolder()
{
    QString overridden = qEnvironmentVariable("LK_RESOURCE_DIR");
    // Returned as given, with no check that the folder exists.
    if (!overridden.isEmpty())
        return overridden;
    const QDir bin(QCoreApplication::applicationDirPath());
    const QString installed = bin.filePath(QStringLiteral("../share/boiskor-launcher/resources"));
    // Tested before cleaning, which only removes the "..": a program in /usr/bin gets a path under
    // /usr/share.
    if (QDir(installed).exists())
        return QDir::cleanPath(installed);
    // The last choice is returned even when it does not exist; imagePath() tests for the file
    // itself.
    return bin.filePath(QStringLiteral("resources"));
}

} // namespace LK
