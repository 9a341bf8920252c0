#include "release/fetch.h"

#include "platform/mainqueue.h"
#include "platform/networkerror.h"
#include "release/indexdecoder.h"
#include "release/server.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace {

// Kept alive by the reply's connections. Whatever ends the reply, the completion is
// posted exactly once: by the finished handler, or here when the reply vanished without
// finishing (its manager was destroyed).
struct LKPendingFetch
{
    std::function<void(const LKFetchResult&)> completion;
    QByteArray body;
    bool tooLarge = false;
    bool delivered = false;

    void deliver(const LKFetchResult& result)
    {
        delivered = true;
        if (!QCoreApplication::instance())
            return;
        // Posted even when already on the main thread: never from inside lkFetchIndex.
        lkPostMain(nullptr, [completion = std::move(completion), result] { completion(result); });
    }

    ~LKPendingFetch()
    {
        if (!delivered)
            deliver({std::nullopt, lkNetworkError(QNetworkReply::OperationCanceledError)});
    }
};

LKFetchResult unexpectedResponse()
{
    return {std::nullopt, lkLauncherError(1, lkUnexpectedResponseText)};
}

// Qt reports HTTP error statuses as reply errors of its content, protocol and server
// families; those are answers of the server, not failures of the transport.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ContentAccessDenied &&
           error <= QNetworkReply::UnknownServerError;
}

LKFetchResult judge(QNetworkReply* reply, const LKPendingFetch& fetch)
{
    if (fetch.tooLarge)
        return unexpectedResponse();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError && !(status.isValid() && isStatusError(error))) {
        // The reply is aborted only by the idle time-out (the size limit is handled above).
        if (error == QNetworkReply::OperationCanceledError)
            return {std::nullopt, lkNetworkError(QNetworkReply::TimeoutError)};
        return {std::nullopt, lkNetworkError(error)};
    }
    if (error != QNetworkReply::NoError || status.toInt() != 200)
        return unexpectedResponse();
    auto index = lkDecodeIndex(fetch.body);
    if (!index)
        return unexpectedResponse();
    return {std::move(index), {}};
}

} // namespace

void lkFetchIndex(QNetworkAccessManager& network,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs)
{
    lkFetchIndex(network, lkIndexURL(), std::move(completion), idleTimeoutMs);
}

void lkFetchIndex(QNetworkAccessManager& network, const QUrl& url,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("User-Agent", "BoiskorLauncher/1");
    request.setTransferTimeout(idleTimeoutMs);

    auto fetch = std::make_shared<LKPendingFetch>();
    fetch->completion = std::move(completion);
    QNetworkReply* reply = network.get(request);
    // Qt then holds back reading from the socket instead of buffering without bound.
    reply->setReadBufferSize(256 * 1024);

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, fetch] {
        if (fetch->tooLarge)
            return;
        fetch->body += reply->readAll();
        if (fetch->body.size() >= lkIndexBodyLimit) {
            fetch->tooLarge = true;
            fetch->body.clear();
            reply->abort();
        }
    });
    // Decoding runs here, on the main thread: the body is small and parsing it takes
    // milliseconds.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, fetch] {
        reply->deleteLater();
        if (fetch->delivered)
            return;
        if (!fetch->tooLarge && reply->isOpen()) {
            fetch->body += reply->readAll();
            fetch->tooLarge = fetch->body.size() >= lkIndexBodyLimit;
        }
        fetch->deliver(judge(reply, *fetch));
    });
}
