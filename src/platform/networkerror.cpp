/*
 * Maps Qt's reply errors through one switch with no state, folding several Qt codes into one
 * result where the difference does not matter to the caller.
 */
#include "networkerror.h"

LKError lkNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        return lkURLError(lkURLErrorCancelled);
    case QNetworkReply::TimeoutError:
        return lkURLError(lkURLErrorTimedOut);
    case QNetworkReply::HostNotFoundError:
        return lkURLError(lkURLErrorCannotFindHost);
    case QNetworkReply::ConnectionRefusedError:
        return lkURLError(lkURLErrorCannotConnectToHost);
    // A proxy that hangs up counts as a lost connection, just like the server itself.
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return lkURLError(lkURLErrorNetworkConnectionLost);
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return lkURLError(lkURLErrorNotConnectedToInternet);
    case QNetworkReply::SslHandshakeFailedError:
        return lkURLError(lkURLErrorServerCertificateUntrusted);
    case QNetworkReply::UnknownNetworkError:
        return lkURLError(lkURLErrorSecureConnectionFailed);
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return lkURLError(lkURLErrorBadURL);
    // NoError lands here too and becomes an unknown error, so call this only once a reply has
    // failed.
    default:
        return lkURLError(lkURLErrorUnknown);
    }
}
