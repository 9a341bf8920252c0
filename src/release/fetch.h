#pragma once

#include "platform/error.h"
#include "release/records.h"
#include "release/trust.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QUrl>
#include <functional>
#include <optional>

// The outcome of one index fetch: the index, or (when it is absent) the error; and what the
// signature check made of it. A refused check carries the status line to show.
struct LKFetchResult
{
    std::optional<LKIndex> index;
    LKError error;
    LKTrust trust = LKTrust::none;
    LKTrustRefusal refusal = LKTrustRefusal::none;
    QString refusalTitle = QString();
    QString refusalNote = QString();
};

inline const QString lkUnexpectedResponseText =
    QStringLiteral("Serwer zwrócił nieoczekiwaną odpowiedź.");
// The launcher's error code of a refused signature check.
inline constexpr qint64 lkTrustRefusedCode = lkLauncherErrorUntrusted;

// Answers of 1 MiB or more are refused without being parsed.
inline constexpr qint64 lkIndexBodyLimit = 1048576;

struct LKFetchOptions
{
    // Empty: lkIndexURL(). The envelope is fetched from this address with ".sig" appended.
    QUrl url;
    int idleTimeoutMs = 20000;
    // The whole fetch, headers and a retry included: a server trickling bytes never falls
    // idle, so this ends it with the time-out error.
    int totalTimeoutMs = 60000;
    // Nothing: lkTrustedKeys() at each fetch. With no key the envelope is not asked for.
    std::optional<QList<QByteArray>> trustedKeys;
    // Empty: lkTrustStatePath().
    QString statePath;
    // Empty: the current time.
    std::function<QDateTime()> now;
    // Before the one retry when the statement names other index bytes (mid-upload).
    int mismatchRetryDelayMs = 2000;
};

// Fetches and decodes the release index, and with trusted keys its envelope together with
// it, applying the whole signature policy (state kept in options.statePath). Returns at
// once; `completion` runs exactly once, later, on the main thread. Transport failures
// (including no data for `idleTimeoutMs`) arrive as URL-loading errors; any answer other than
// a decodable index with status 200 is the launcher's error 1; a refused signature check is
// error lkTrustRefusedCode with `trust` refused. Call from the main thread, where `network`
// lives; a fetch whose manager is destroyed completes with the cancelled error.
void lkFetchIndex(QNetworkAccessManager& network, const LKFetchOptions& options,
                  std::function<void(const LKFetchResult&)> completion);

// The same with the default options.
void lkFetchIndex(QNetworkAccessManager& network,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs = 20000);

// The same fetch from another address (the development tools and tests use it).
void lkFetchIndex(QNetworkAccessManager& network, const QUrl& url,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs = 20000);
