#pragma once

#include "install/net/transfer.h"
#include "platform/error.h"

#include <QString>
#include <optional>

// The error of an archive whose size is not the published one.
LKError lkSizeMismatch();

// The error when the folder's disk cannot take `needed` bytes more.
std::optional<LKError> lkSpaceShortage(const QString& folder, qint64 needed);

// What a response is good for.
struct LKJudgement
{
    enum class Take { skip, append, whole, restart, fail };
    Take take = Take::skip;
    LKError error;           // fail
    bool keepPartial = true; // fail
    const char* why = "";    // restart
};

// Judges a response to a request for the bytes from `from` on (0: all of them), given the
// ETag the partial was fetched with and the published size: skip (a redirect's), append (the
// rest asked for), whole (the archive from its start), restart (resuming is ruled out) or fail.
LKJudgement lkJudgeResponse(const LKResponseHead& head, qint64 from, const QByteArray& etag,
                            qint64 published);
