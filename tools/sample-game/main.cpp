#include "pitch.h"

#include <QApplication>
#include <QDir>
#include <QSaveFile>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Boiskor"));

    // Lets tests see that the game runs and in which folder.
    const QString marker = qEnvironmentVariable("BOISKOR_SAMPLE_GAME_MARKER");
    if (!marker.isEmpty()) {
        // QSaveFile puts the file in place on commit, so a waiting test never reads a half-written
        // marker.
        QSaveFile file(marker);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QDir::currentPath().toUtf8() + '\n');
            file.commit();
        }
    }
    // Unset or non-numeric leaves the game running; a negative delay counts as 0.
    bool quitOk = false;
    const int quitMs = qEnvironmentVariableIntValue("BOISKOR_SAMPLE_GAME_QUIT_MS", &quitOk);
    if (quitOk)
        QTimer::singleShot(std::max(0, quitMs), &app, &QApplication::quit);

    Pitch pitch;
    pitch.setWindowTitle(QStringLiteral("Boiskor"));
    pitch.show();
    return app.exec();
}
