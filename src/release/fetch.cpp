#include "release/fetch.h"

#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/networkerror.h"
#include "release/indexdecoder.h"
#include "release/server.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace {

// One GET's answer once it has finished.
struct LKAnswer
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant status;
    QByteArray body;
    bool tooLarge = false;
};

// Kept alive by the replies' connections (and the retry timer). Whatever ends the fetch,
// the completion is posted exactly once: by the handlers, or here when the replies vanished
// without finishing (their manager was destroyed).
struct LKPendingFetch
{
    std::function<void(const LKFetchResult&)> completion;
    LKFetchOptions options;
    QList<QByteArray> keys;
    QPointer<QNetworkAccessManager> network;
    int attempt = 0;
    LKAnswer index;
    LKAnswer envelope;
    QPointer<QNetworkReply> indexReply;
    QPointer<QNetworkReply> envelopeReply;
    bool delivered = false;

    void deliver(const LKFetchResult& result)
    {
        delivered = true;
        // The other reply is left to end by itself (its idle time-out and size limit bound it)
        // and is ignored: when the connection fails, its error is already on its way from
        // Qt's network thread, and an abort now would be a second error on the same reply.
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
    return {std::nullopt,
            lkLauncherError(lkLauncherErrorUnexpectedResponse, lkUnexpectedResponseText)};
}

LKFetchResult refused(LKTrustRefusal refusal)
{
    return {std::nullopt,
            lkLauncherError(lkTrustRefusedCode, lkTrustRefusalNote(refusal)),
            LKTrust::refused,
            refusal,
            lkTrustRefusalTitle(refusal),
            lkTrustRefusalNote(refusal)};
}

// Qt reports HTTP error statuses as reply errors of its content, protocol and server
// families; those are answers of the server, not failures of the transport.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ContentAccessDenied &&
           error <= QNetworkReply::UnknownServerError;
}

// The transfer's own failure, if any; answers of the server, whatever their status, are not.
std::optional<LKError> transportError(const LKAnswer& answer)
{
    if (answer.tooLarge || answer.error == QNetworkReply::NoError ||
        (answer.status.isValid() && isStatusError(answer.error)))
        return std::nullopt;
    // The reply is aborted only by the idle time-out (the size limit is handled above).
    if (answer.error == QNetworkReply::OperationCanceledError)
        return lkNetworkError(QNetworkReply::TimeoutError);
    return lkNetworkError(answer.error);
}

bool isOk(const LKAnswer& answer)
{
    return !answer.tooLarge && answer.error == QNetworkReply::NoError &&
           answer.status.toInt() == 200;
}

// Why the index answer alone ends the fetch, if it does.
std::optional<LKFetchResult> indexFailure(const LKAnswer& answer)
{
    if (const auto error = transportError(answer))
        return LKFetchResult{std::nullopt, *error};
    if (!isOk(answer))
        return unexpectedResponse();
    return std::nullopt;
}

void start(const std::shared_ptr<LKPendingFetch>& fetch);

LKFetchResult decoded(const QByteArray& body, LKTrust trust)
{
    auto index = lkDecodeIndex(body);
    if (!index)
        return unexpectedResponse();
    return {std::move(index), {}, trust};
}

// Both answers are in: the signature policy decides.
void judge(const std::shared_ptr<LKPendingFetch>& fetch)
{
    const LKAnswer& envelope = fetch->envelope;
    std::optional<QByteArray> envelopeBody;
    const int status = envelope.status.toInt();
    if (status == 404 || status == 410) {
        envelopeBody = std::nullopt;
    } else if (envelope.tooLarge || isOk(envelope)) {
        envelopeBody = envelope.body;
    } else {
        // A server that fails to answer is not a refusal: the check fails as for the index.
        fetch->deliver(unexpectedResponse());
        return;
    }

    const QString statePath =
        fetch->options.statePath.isEmpty() ? lkTrustStatePath() : fetch->options.statePath;
    const std::optional<LKTrustState> seen = lkReadTrustState(statePath);
    const QDateTime now =
        fetch->options.now ? fetch->options.now() : QDateTime::currentDateTimeUtc();
    const LKTrustVerdict verdict =
        lkJudgeIndex(fetch->index.body, envelopeBody, fetch->keys, seen, now);

    if (verdict.mismatch && fetch->attempt == 0 && fetch->network) {
        // A publisher may be between uploading the index and its envelope.
        qCInfo(lkLog).noquote() << "Release index and envelope disagree; fetching both again:"
                                << verdict.log;
        ++fetch->attempt;
        auto* timer = new QTimer(fetch->network);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [fetch, timer] {
            timer->deleteLater();
            start(fetch);
        });
        timer->start(fetch->options.mismatchRetryDelayMs);
        return;
    }
    if (verdict.trust == LKTrust::refused) {
        qCWarning(lkLog).noquote() << QStringLiteral("Release index refused (%1): %2")
                                          .arg(lkTrustRefusalName(verdict.refusal), verdict.log);
        fetch->deliver(refused(verdict.refusal));
        return;
    }
    const LKFetchResult result = decoded(fetch->index.body, verdict.trust);
    if (result.index && verdict.remember) {
        QString error;
        if (!lkWriteTrustState(statePath, *verdict.remember, &error))
            qCWarning(lkLog).noquote()
                << "Cannot record the signed index in" << statePath << "-" << error;
    }
    if (result.index)
        qCInfo(lkLog).noquote() << "Release index" << lkTrustName(verdict.trust) << "-"
                                << verdict.log;
    fetch->deliver(result);
}

void onAnswer(const std::shared_ptr<LKPendingFetch>& fetch)
{
    if (fetch->delivered)
        return;
    // A failed index ends the fetch whatever the envelope does.
    if (fetch->index.finished)
        if (auto failure = indexFailure(fetch->index)) {
            fetch->deliver(*failure);
            return;
        }
    if (fetch->keys.isEmpty()) {
        if (fetch->index.finished)
            fetch->deliver(decoded(fetch->index.body, LKTrust::unsignedIndex));
        return;
    }
    if (fetch->envelope.finished)
        if (const auto error = transportError(fetch->envelope)) {
            fetch->deliver({std::nullopt, *error});
            return;
        }
    if (fetch->index.finished && fetch->envelope.finished)
        judge(fetch);
}

QNetworkReply* get(const std::shared_ptr<LKPendingFetch>& fetch, const QUrl& url,
                   LKAnswer LKPendingFetch::*slot, qint64 tooLargeAt)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("User-Agent", "BoiskorLauncher/1");
    request.setTransferTimeout(fetch->options.idleTimeoutMs);

    (*fetch).*slot = {};
    QNetworkReply* reply = fetch->network->get(request);
    // Qt then holds back reading from the socket instead of buffering without bound.
    reply->setReadBufferSize(256 * 1024);

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, fetch, slot, tooLargeAt] {
        LKAnswer& answer = (*fetch).*slot;
        if (answer.tooLarge)
            return;
        answer.body += reply->readAll();
        if (answer.body.size() >= tooLargeAt) {
            answer.tooLarge = true;
            reply->abort();
        }
    });
    // Judging runs here, on the main thread: the bodies are small and parsing takes
    // milliseconds.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, fetch, slot, tooLargeAt] {
        reply->deleteLater();
        LKAnswer& answer = (*fetch).*slot;
        if (fetch->delivered || answer.finished)
            return;
        if (!answer.tooLarge && reply->isOpen()) {
            answer.body += reply->readAll();
            answer.tooLarge = answer.body.size() >= tooLargeAt;
        }
        answer.finished = true;
        answer.error = reply->error();
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        onAnswer(fetch);
    });
    return reply;
}

void start(const std::shared_ptr<LKPendingFetch>& fetch)
{
    if (!fetch->network || fetch->delivered)
        return; // the manager went away during the retry delay (the destructor reports it),
                // or the deadline passed meanwhile
    fetch->indexReply = get(fetch, fetch->options.url, &LKPendingFetch::index, lkIndexBodyLimit);
    if (fetch->keys.isEmpty())
        return;
    QUrl envelopeUrl = fetch->options.url;
    envelopeUrl.setPath(envelopeUrl.path() + QStringLiteral(".sig"));
    fetch->envelopeReply =
        get(fetch, envelopeUrl, &LKPendingFetch::envelope, lkEnvelopeBodyLimit + 1);
}

} // namespace

void lkFetchIndex(QNetworkAccessManager& network, const LKFetchOptions& options,
                  std::function<void(const LKFetchResult&)> completion)
{
    auto fetch = std::make_shared<LKPendingFetch>();
    fetch->completion = std::move(completion);
    fetch->options = options;
    if (fetch->options.url.isEmpty())
        fetch->options.url = lkIndexURL();
    fetch->network = &network;
    if (options.trustedKeys) {
        fetch->keys = *options.trustedKeys;
    } else {
        LKTrustedKeys trusted = lkTrustedKeys();
        if (!trusted.problem.isEmpty()) {
            // Keys were meant to be trusted: going on without them would switch the check off.
            qCWarning(lkLog).noquote() << "Release index refused (signature):" << trusted.problem;
            fetch->deliver(refused(LKTrustRefusal::signature));
            return;
        }
        fetch->keys = trusted.keys;
    }
    if (options.totalTimeoutMs > 0) {
        auto* deadline = new QTimer(&network);
        deadline->setSingleShot(true);
        QObject::connect(
            deadline, &QTimer::timeout, deadline,
            [weak = std::weak_ptr<LKPendingFetch>(fetch), deadline] {
                deadline->deleteLater();
                const auto pending = weak.lock();
                if (pending && !pending->delivered) {
                    qCWarning(lkLog) << "Release check took too long; giving up";
                    pending->deliver({std::nullopt, lkNetworkError(QNetworkReply::TimeoutError)});
                }
            });
        deadline->start(options.totalTimeoutMs);
    }
    start(fetch);
}

void lkFetchIndex(QNetworkAccessManager& network,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs)
{
    LKFetchOptions options;
    options.idleTimeoutMs = idleTimeoutMs;
    lkFetchIndex(network, options, std::move(completion));
}

void lkFetchIndex(QNetworkAccessManager& network, const QUrl& url,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs)
{
    LKFetchOptions options;
    options.url = url;
    options.idleTimeoutMs = idleTimeoutMs;
    lkFetchIndex(network, options, std::move(completion));
}
