#include "pitch.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Boiskor"));

    // Lets tests see that the game runs and in which folder.
    const QString marker = qEnvironmentVariable("BOISKOR_SAMPLE_GAME_MARKER");
    if (!marker.isEmpty()) {
        QSaveFile file(marker);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QDir::currentPath().toUtf8() + '\n');
            file.commit();
        }
    }
    bool quitOk = false;
    const int quitMs = qEnvironmentVariableIntValue("BOISKOR_SAMPLE_GAME_QUIT_MS", &quitOk);
    if (quitOk)
        QTimer::singleShot(std::max(0, quitMs), &app, &QApplication::quit);

    Pitch pitch;
    // The build's edition, so an update is seen in the game itself: the program runs as
    // Boiskor.app/AppRun beside the data folder.
    QFile edition(QCoreApplication::applicationDirPath() + QStringLiteral("/../data/wydanie.txt"));
    const QString title = edition.open(QIODevice::ReadOnly)
                              ? QString::fromUtf8(edition.readLine()).trimmed()
                              : QString();
    pitch.setWindowTitle(title.isEmpty() ? QStringLiteral("Boiskor") : title);
    pitch.show();
    return app.exec();
}
