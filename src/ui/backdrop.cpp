/*
 * Paints the window's background from back to front: gradient, mascot, title artwork, then each
 * card on its soft shadow. All positions are in the view's own units, which LK::scalePainter()
 * maps to the widget. mascotRect() fits the mascot into its box, and drawArtwork() asks for an
 * image in the pixel size the device needs. drawCard() builds the shadow anew at each paint by
 * blurring a mask of the card with boxBlurAlpha().
 */
#include "ui/backdrop.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

QAccessibleInterface* accessible(LKBackdrop* view)
{
    return new QAccessibleWidget(view, QAccessible::Pane, QStringLiteral("Boiskor"));
}

// Three box blurs of the alpha channel in each direction approximate a Gaussian.
void boxBlurAlpha(QImage& image, int radius)
{
    // Below 1 the window would be a single pixel, so the image is left as it is.
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    // Holds a copy of the row or column being blurred, because the pass overwrites the pixels it
    // still has to read. It is sized for the longer side to serve both directions.
    std::vector<int> line(std::max(w, h));
    // Blurs count lines of length pixels each. at(i, j) returns a reference to the pixel, so the
    // same code handles rows and columns.
    auto pass = [&](int count, int length, auto&& at) {
        for (int i = 0; i < count; ++i) {
            for (int j = 0; j < length; ++j)
                line[j] = at(i, j);
            // The sum covers 2 * radius + 1 pixels around position 0; positions outside the line
            // repeat its edge pixel.
            int sum = 0;
            for (int j = -radius; j <= radius; ++j)
                sum += line[std::clamp(j, 0, length - 1)];
            for (int j = 0; j < length; ++j) {
                at(i, j) = sum / (2 * radius + 1);
                // Slides the window by one pixel. With radius 2 at j = 5 it covers 3 to 7, so
                // pixel 8 is added and pixel 3 dropped; the cost per pixel does not grow with the
                // radius.
                sum += line[std::min(j + radius + 1, length - 1)] - line[std::max(j - radius, 0)];
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(h, w, [&](int y, int x) -> uchar& { return image.scanLine(y)[x]; });
        pass(w, h, [&](int x, int y) -> uchar& { return image.scanLine(y)[x]; });
    }
}

} // namespace

LKBackdrop::LKBackdrop(QWidget* parent) : QWidget(parent)
{
    lkInstallAccessible<LKBackdrop, accessible>();
    // Qt does not clear the widget before painting, so paintEvent() must cover all of it; the
    // gradient fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The side that fills the box first sets the scale. An 800 x 400 image is wider than the 400 x 430
// box, so it becomes 400 x 200 at y = 70 + 115 = 185. A 500 x 1000 image becomes 215 x 430 at x =
// 8 + 92.5 = 100.5.
std::optional<QRectF> LKBackdrop::mascotRect(const QSizeF& imageSize)
{
    if (imageSize.width() <= 0 || imageSize.height() <= 0)
        return std::nullopt;
    const qreal imageAspect = imageSize.width() / imageSize.height();
    const qreal boxAspect = mascotBox.width() / mascotBox.height();
    if (imageAspect > boxAspect) {
        const qreal height = mascotBox.width() / imageAspect;
        return QRectF(mascotBox.x(), mascotBox.y() + (mascotBox.height() - height) * 0.5,
                      mascotBox.width(), height);
    }
    const qreal width = mascotBox.height() * imageAspect;
    return QRectF(mascotBox.x() + (mascotBox.width() - width) * 0.5, mascotBox.y(), width,
                  mascotBox.height());
}

void LKBackdrop::paintEvent(QPaintEvent*)
{
    // Drawing does not depend on the region asked for; Qt clips to it.
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const QRectF bounds = LK::viewRect(this);
    QLinearGradient gradient(0, 0, 0, bounds.height());
    gradient.setColorAt(0, LK::rgb(0xFCFFFE));
    gradient.setColorAt(1, LK::rgb(0xF2FAFC));
    painter.fillRect(bounds, gradient);

    if (const auto natural = LK::imageSize(m_mascotName))
        if (const auto target = mascotRect(*natural))
            drawArtwork(painter, m_mascotName, *target);
    drawArtwork(painter, QStringLiteral("Title"), titleRect);

    for (const QRectF& card : m_cards)
        drawCard(painter, card);
}

void LKBackdrop::drawArtwork(QPainter& painter, const QString& name, const QRectF& target) const
{
    // Vector artwork is rendered for the device's pixels; bitmaps are scaled smoothly.
    const qreal ratio = painter.device()->devicePixelRatioF() * LK::viewScale(this);
    // At a ratio of 2 the 536 x 40 title is requested as 1072 x 80 pixels. At least one pixel is
    // asked for in each direction, even for a tiny target.
    const QSize pixels(std::max(1, qRound(target.width() * ratio)),
                       std::max(1, qRound(target.height() * ratio)));
    if (const auto image = LK::image(name, pixels))
        painter.drawImage(target, *image);
}

void LKBackdrop::drawCard(QPainter& painter, const QRectF& card) const
{
    if (card.isEmpty())
        return;
    // The shadow is rendered at half resolution: it is soft enough not to show it.
    constexpr qreal scale = 0.5;
    // Room for the shadow to fade out beyond the card: 18 * 1.6 = 28.8, rounded up to 29 on each
    // side. A 200 x 100 card thus gets an area of 258 x 158 and a mask of 129 x 79.
    const qreal margin = std::ceil(shadowBlur * 1.6);
    const QRectF area = card.adjusted(-margin, -margin, margin, margin);
    QImage mask(QSize(int(std::ceil(area.width() * scale)), int(std::ceil(area.height() * scale))),
                QImage::Format_Alpha8);
    mask.fill(0);
    {
        // The inner scope ends this painter before the mask's pixels are blurred.
        QPainter maskPainter(&mask);
        maskPainter.setRenderHint(QPainter::Antialiasing);
        maskPainter.scale(scale, scale);
        maskPainter.setPen(Qt::NoPen);
        maskPainter.setBrush(Qt::black);
        maskPainter.drawRoundedRect(QRectF(margin, margin, card.width(), card.height()), cardRadius,
                                    cardRadius);
    }
    // A blur radius of r spreads like a Gaussian of sigma r / 2.
    const qreal sigma = shadowBlur / 2 * scale;
    // Three box blurs of radius r have a variance of r * (r + 1); this solves for r. Sigma is 18 /
    // 2 * 0.5 = 4.5 here, giving (sqrt(82) - 1) / 2, about 4.03, so the radius is 4.
    boxBlurAlpha(mask, qRound((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));

    QImage shadow(mask.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter shadowPainter(&shadow);
        shadowPainter.fillRect(shadow.rect(), LK::rgb(0x4D8099, 0.12));
        // Keeps the flat tint only as far as the mask is opaque, which gives it the shape of the
        // blurred card.
        shadowPainter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        shadowPainter.drawImage(0, 0, mask);
    }
    // Drawing into the full area scales the half-size shadow back up.
    painter.drawImage(area.translated(0, shadowDrop), shadow);

    QPainterPath shape;
    shape.addRoundedRect(card, cardRadius, cardRadius);
    painter.fillPath(shape, Qt::white);

    painter.setPen(QPen(LK::rgb(0xE6EDF2), 1));
    painter.setBrush(Qt::NoBrush);
    // The inset of half a unit keeps the one-unit outline inside the card's edge.
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius, cardRadius);
}
