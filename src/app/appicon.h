#pragma once

#include <QIcon>
#include <QImage>

// The application icon drawn from our SVG at the sizes the desktop asks for, without an
// icon-engine plugin.
QImage lkRenderApplicationIcon(int size);
QIcon lkApplicationIcon();
