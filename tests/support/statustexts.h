#pragma once

#include <QString>

// The session's status texts as the tests expect them, word for word: a text the session
// changes is changed here, once for every test. The session keeps its own in src/session.
namespace statusText {

// Titles.
inline const QString checking = QStringLiteral("Sprawdzanie serwera…");
inline const QString noServer = QStringLiteral("Brak połączenia z serwerem.");
inline const QString notInstalled = QStringLiteral("Gra nie jest zainstalowana.");
inline const QString upToDate = QStringLiteral("Masz najnowszą wersję gry.");
inline const QString newerBuild = QStringLiteral("Jest nowsza wersja gry.");
inline const QString noNewer = QStringLiteral("Brak nowszej wersji.");
inline const QString unknownBuild = QStringLiteral("Nieznana wersja gry.");
inline const QString downloading = QStringLiteral("Pobieranie gry…");
inline const QString downloadCancelled = QStringLiteral("Pobieranie anulowane.");
inline const QString downloadFailed = QStringLiteral("Nie udało się pobrać gry.");
inline const QString cannotInstall = QStringLiteral("Nie można zainstalować gry.");
inline const QString started = QStringLiteral("Gra została uruchomiona.");
inline const QString startFailed = QStringLiteral("Nie udało się uruchomić gry.");
inline QString noGameFor(const QString& platform)
{
    return QStringLiteral("Serwer nie udostępnia gry dla %1.").arg(platform);
}

// Notes.
inline const QString keepOpen = QStringLiteral("Nie zamykaj launchera.");
inline const QString gameUnchanged = QStringLiteral("Zainstalowana gra nie została zmieniona.");
inline const QString tryLater = QStringLiteral("Spróbuj ponownie później.");
inline const QString checkInternet = QStringLiteral("Sprawdź połączenie z internetem.");

// The progress line; the files' line goes on with "<done> MB z <total> MB".
inline const QString ready = QStringLiteral("Gotowe.");
inline const QString installed = QStringLiteral("Gotowe. Gra jest zainstalowana.");
inline const QString updateAvailable = QStringLiteral("Dostępna aktualizacja.");
inline const QString downloadError = QStringLiteral("Błąd pobierania.");
inline const QString cancelled = QStringLiteral("Anulowano.");
inline const QString downloadingFiles = QStringLiteral("Pobieranie plików gry… ");

} // namespace statusText
