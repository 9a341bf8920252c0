/*
 * Draws the SVG resource onto a transparent square at a given size, and builds the icon from seven
 * such drawings, so small sizes come from the vector itself.
 */
#include "appicon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

QImage lkRenderApplicationIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/images/Icon.svg"));
    // A null image, not a blank one, tells the caller that the drawing failed.
    if (!renderer.isValid())
        return {};
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

QIcon lkApplicationIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(lkRenderApplicationIcon(size)));
    return icon;
}
