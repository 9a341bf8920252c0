#include "networkerror.h"

LKError lkNetworkError(QNetworkReply::NetworkError error)
{
    auto make = [](qint64 code, const char* text) {
        return LKError{lkURLErrorDomain, code, QString::fromUtf8(text)};
    };
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        return make(lkURLErrorCancelled, "Anulowano.");
    case QNetworkReply::TimeoutError:
        return make(lkURLErrorTimedOut, "Upłynął limit czasu żądania.");
    case QNetworkReply::HostNotFoundError:
        return make(lkURLErrorCannotFindHost, "Nie można znaleźć serwera o podanej nazwie.");
    case QNetworkReply::ConnectionRefusedError:
        return make(lkURLErrorCannotConnectToHost, "Nie można połączyć się z serwerem.");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return make(lkURLErrorNetworkConnectionLost, "Utracono połączenie sieciowe.");
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return make(lkURLErrorNotConnectedToInternet, "Brak połączenia z internetem.");
    case QNetworkReply::SslHandshakeFailedError:
        return make(lkURLErrorServerCertificateUntrusted,
                    "Certyfikat serwera jest nieprawidłowy lub niezaufany.");
    case QNetworkReply::UnknownNetworkError:
        return make(lkURLErrorSecureConnectionFailed, "Nie udało się nawiązać bezpiecznego połączenia.");
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return make(lkURLErrorBadURL, "Nieprawidłowy adres serwera.");
    default:
        return make(lkURLErrorUnknown, "Wystąpił nieznany błąd sieci.");
    }
}
