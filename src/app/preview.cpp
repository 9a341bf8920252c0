/*
 * Draws the launcher's window into a PNG from made-up data and then quits. runPreview stages a
 * build, an optional installed version and a changelog entry in the session, adds a running
 * download when the state asks for it, and after a delay has LKSavePreview render the root view.
 */
#include "launcher.h"
#include "platform/globals.h"
#include "platform/mainqueue.h"
#include "ui/backdrop.h"
#include "ui/changelogview.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/segments.h"

#include <QImage>
#include <QWidget>

// The view at the screen's own resolution: a window drawn smaller to fit a small screen is
// still saved whole, at its full size.
void LKSavePreview(QWidget* view, const QString& path, qreal fitScale)
{
    // A view of 480x270 at device ratio 1, shrunk by a fitScale of 0.5, gives ratio 2 and an image
    // of 960x540. A fitScale of zero or less counts as 1, so nothing is divided by zero.
    const qreal ratio = view->devicePixelRatioF() / (fitScale > 0 ? fitScale : 1.0);
    QImage image(view->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return;
    // With the ratio set, render paints in the view's own coordinates and still fills the larger
    // image. A new QImage holds undefined pixels, so it is cleared first.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    view->render(&image);
    image.save(path, "PNG"); // failures are silent by design
}

void Launcher::runPreview(const QString& path, const QString& state)
{
    const LKBuild build{gamePlatform, QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda"),
                        QStringLiteral("2026-10-18T08:24:00Z"), QStringLiteral("x"), 268435456};
    std::optional<LKInstalled> installed;
    if (state != QLatin1String("fresh"))
        installed = LKInstalled{QStringLiteral("76cb15d3-362e-4250-aa6c-f243b541e8ad"),
                                QStringLiteral("2026-10-12T12:32:00Z"), std::nullopt};

    LKChangelogEntry entry;
    entry.date = QStringLiteral("2026-10-18");
    entry.title = QStringLiteral("Głos Kopix’a po golach i nowe grafiki");
    entry.items = {
        QStringLiteral(
            "Po golu słychać teraz komentarz Kopix’a, wykrzyczany z echem jak na stadionie."),
        QStringLiteral(
            "Każda reprezentacja ma własne okrzyki, a hat-trick i prowadzenie o trzy gole "
            "dostają osobne."),
        QStringLiteral(
            "Nowy launcher na Macu i Steam Decku pobiera grę osobno i pokazuje listę zmian."),
    };
    entry.fixes = {QStringLiteral("Zniknęła zbędna informacja o internecie z ekranu launchera.")};
    m_session->stage(build, installed, entry);

    // Fixed text that has to follow the staged builds: 14:32 and 10:24 are their 12:32 and 08:24
    // UTC two hours ahead, and 256 MB is the build's 268435456 bytes.
    if (state == QLatin1String("download"))
        m_session->stageDownload({0.68, QStringLiteral("Pobieranie plików gry… 184 MB z 256 MB"),
                                  QStringLiteral("Wersja 2026-10-12 14:32 → 2026-10-18 10:24")});

    QPointer<Launcher> self(this);
    lkPostMainAfter(m_options.previewDelayMs, this, [self, path] {
        LKSavePreview(self->m_ui->root(), path, self->m_ui->fitScale());
        self->quitFor(QStringLiteral("the preview was drawn into ") + path);
    });
}
