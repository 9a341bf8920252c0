/*
 * Turns error codes into LKError values with Polish texts for the player, and turns a finished
 * LKError into one English line for the log. The two directions keep separate tables: lkURLError
 * and posixText choose the Polish wording, while urlGist and launcherGist choose the English.
 * lkErrorLogText picks its table by the error's domain, so domain and code have to stay paired as
 * the functions here set them. Nothing is stored between calls.
 */
#include "error.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

// The text comes from the caller, and detail stays empty, so the log line ends after the code's
// meaning unless the caller fills detail in afterwards.
LKError lkLauncherError(qint64 code, const QString& description)
{
    return {lkLauncherDomain, code, description};
}

LKError lkURLError(LKURLErrorCode code)
{
    // Stays in place for a code without a case below, lkURLErrorUnknown among them, so the
    // description is never empty.
    const char* text = "Wystąpił nieznany błąd sieci.";
    switch (code) {
    case lkURLErrorCancelled:
        text = "Anulowano.";
        break;
    case lkURLErrorTimedOut:
        text = "Upłynął limit czasu żądania.";
        break;
    case lkURLErrorCannotFindHost:
        text = "Nie można znaleźć serwera o podanej nazwie.";
        break;
    case lkURLErrorCannotConnectToHost:
        text = "Nie można połączyć się z serwerem.";
        break;
    case lkURLErrorNetworkConnectionLost:
        text = "Utracono połączenie sieciowe.";
        break;
    case lkURLErrorNotConnectedToInternet:
        text = "Brak połączenia z internetem.";
        break;
    case lkURLErrorServerCertificateUntrusted:
        text = "Certyfikat serwera jest nieprawidłowy lub niezaufany.";
        break;
    case lkURLErrorSecureConnectionFailed:
        text = "Nie udało się nawiązać bezpiecznego połączenia.";
        break;
    case lkURLErrorBadURL:
        text = "Nieprawidłowy adres serwera.";
        break;
    default:
        break;
    }
    // The literals hold Polish letters in UTF-8, hence fromUtf8; a Latin-1 conversion would garble
    // them.
    return {lkURLErrorDomain, code, QString::fromUtf8(text)};
}

namespace {

// Each text returned here must end in a full stop, the default one included: lkPosixError cuts off
// the last character to add the file's name. A new case without it would lose a letter.
QString posixText(int errnum)
{
    switch (errnum) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Na dysku brakuje miejsca.");
    case EACCES:
    case EPERM:
        return QStringLiteral("Nie masz uprawnień dostępu.");
    case EROFS:
        return QStringLiteral("Dysk jest tylko do odczytu.");
    case ENOENT:
        return QStringLiteral("Plik nie istnieje.");
    case EEXIST:
        return QStringLiteral("Plik o tej nazwie już istnieje.");
    case ENOTDIR:
        return QStringLiteral("Ścieżka nie wskazuje folderu.");
    case EISDIR:
        return QStringLiteral("Ścieżka wskazuje folder, a nie plik.");
    case ENOTEMPTY:
        return QStringLiteral("Folder nie jest pusty.");
    case EIO:
        return QStringLiteral("Wystąpił błąd odczytu lub zapisu na dysku.");
    case ENAMETOOLONG:
        return QStringLiteral("Nazwa pliku jest za długa.");
    case EXDEV:
        return QStringLiteral("Nie można przenieść pliku na inny dysk.");
    case EBUSY:
        return QStringLiteral("Plik jest używany przez inny program.");
    case ENOEXEC:
        return QStringLiteral("Plik nie jest programem, który można uruchomić.");
    default:
        // strerror answers in the process's locale and encoding, so the text is decoded with
        // fromLocal8Bit and may not be Polish.
        return QStringLiteral("Wystąpił błąd systemu (%1).")
            .arg(QString::fromLocal8Bit(std::strerror(errnum)));
    }
}

} // namespace

LKError lkPosixError(int errnum, const QString& path)
{
    QString text = posixText(errnum);
    if (!path.isEmpty()) {
        // Empty when the path ends in a slash; the whole path is then shown instead. Otherwise
        // ENOENT for /games/Boiskor reads "Plik nie istnieje (plik „Boiskor”)."
        const QString name = QFileInfo(path).fileName();
        text.chop(1); // the full stop; the file name follows
        text += QStringLiteral(" (plik „%1”).")
                    .arg(name.isEmpty() ? QDir::toNativeSeparators(path) : name);
    }
    // The log names the whole path; the player's text only the file's name.
    return {lkPOSIXErrorDomain, errnum, text, QDir::toNativeSeparators(path)};
}

namespace {

// Takes the plain qint64 that LKError stores, so a number outside the enum can arrive and reads as
// "network error". The two file codes have their own wording here, though lkURLError has none for
// them.
const char* urlGist(qint64 code)
{
    switch (code) {
    case lkURLErrorCancelled:
        return "cancelled";
    case lkURLErrorBadURL:
        return "bad URL";
    case lkURLErrorTimedOut:
        return "timed out";
    case lkURLErrorCannotFindHost:
        return "cannot find host";
    case lkURLErrorCannotConnectToHost:
        return "cannot connect to host";
    case lkURLErrorNetworkConnectionLost:
        return "connection lost";
    case lkURLErrorNotConnectedToInternet:
        return "not connected to the internet";
    case lkURLErrorSecureConnectionFailed:
        return "TLS connection failed";
    case lkURLErrorServerCertificateUntrusted:
        return "server certificate untrusted";
    case lkURLErrorCannotCreateFile:
        return "cannot create file";
    case lkURLErrorCannotWriteToFile:
        return "cannot write to file";
    default:
        return "network error";
    }
}

const char* launcherGist(qint64 code)
{
    switch (code) {
    case lkLauncherErrorUnexpectedResponse:
        return "unexpected response";
    case lkLauncherErrorBadStatus:
        return "unexpected HTTP status";
    case lkLauncherErrorInstallFailed:
        return "installation failed";
    case lkLauncherErrorUntrusted:
        return "signature refused";
    case lkLauncherErrorRefused:
        return "refused by the system";
    case lkLauncherErrorBusy:
        return "folder busy";
    default:
        return "launcher error";
    }
}

} // namespace

QString lkErrorLogText(const LKError& error)
{
    QString gist;
    if (error.domain == lkPOSIXErrorDomain) {
        // glibc's own English names, whatever the player's locale says.
        const char* name = ::strerrorname_np(int(error.code));
        // Both glibc calls return null for a number they do not know; the line below then prints
        // "?" and "unknown error".
        const char* text = ::strerrordesc_np(int(error.code));
        gist = QStringLiteral("%1: %2").arg(QLatin1String(name ? name : "?"),
                                            QLatin1String(text ? text : "unknown error"));
    } else if (error.domain == lkURLErrorDomain) {
        gist = QLatin1String(urlGist(error.code));
    } else if (error.domain == lkLauncherDomain) {
        gist = QLatin1String(launcherGist(error.code));
    } else {
        gist = QStringLiteral("unknown domain");
    }
    // A timed-out transfer gives "NSURLErrorDomain -1001 (timed out)". The detail is joined on
    // afterwards, outside arg(), so a percent sign in a path stays as it is.
    QString text = QStringLiteral("%1 %2 (%3)").arg(error.domain).arg(error.code).arg(gist);
    if (!error.detail.isEmpty())
        text += QStringLiteral(" - ") + error.detail;
    return text;
}
