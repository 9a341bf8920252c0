#pragma once

#include "platform/error.h"
#include "release/records.h"

#include <QNetworkAccessManager>
#include <QUrl>
#include <functional>
#include <optional>

// The outcome of one index fetch: the index, or (when it is absent) the error.
struct LKFetchResult
{
    std::optional<LKIndex> index;
    LKError error;
};

inline const QString lkUnexpectedResponseText =
    QStringLiteral("Serwer zwrócił nieoczekiwaną odpowiedź.");

// Answers of 1 MiB or more are refused without being parsed.
inline constexpr qint64 lkIndexBodyLimit = 1048576;

// Fetches and decodes the release index from lkIndexURL(). Returns at once; `completion`
// runs exactly once, later, on the main thread. Transport failures (including no data for
// `idleTimeoutMs`) arrive as URL-loading errors; any answer other than a decodable index
// with status 200 is the launcher's error 1. Call from the main thread, where `network`
// lives; a fetch whose manager is destroyed completes with the cancelled error.
void lkFetchIndex(QNetworkAccessManager& network,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs = 20000);

// The same fetch from another address (the development tools and tests use it).
void lkFetchIndex(QNetworkAccessManager& network, const QUrl& url,
                  std::function<void(const LKFetchResult&)> completion, int idleTimeoutMs = 20000);
