/*
 * Decides what the download worker does next, without touching the file or the connection. The
 * worker asks lkSpaceShortage before its first request and lkJudgeResponse for a response's head;
 * the judgement tells onHead to skip, take or refuse the body. A failure also carries whether the
 * partial is kept.
 */
#include "install/archive/downloadchecks.h"

#include "platform/log.h"
#include "release/format.h"

#include <QRegularExpression>
#include <QStorageInfo>

namespace {

// "bytes <first>-<last>/<total>" → first and total (-1 for "*").
bool parseContentRange(const QByteArray& value, qint64* first, qint64* total)
{
    static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(value));
    if (!m.hasMatch())
        return false;
    *first = m.captured(1).toLongLong();
    *total = m.captured(3) == u"*" ? -1 : m.captured(3).toLongLong();
    return true;
}

LKJudgement taking(LKJudgement::Take take, const char* why = "")
{
    // Only the pointer is stored, and the worker reads it after the transfer call has ended, so
    // why must outlive the judgement, as a literal does.
    LKJudgement judgement;
    judgement.take = take;
    judgement.why = why;
    return judgement;
}

LKJudgement failing(const LKError& error, bool keepPartial)
{
    LKJudgement judgement;
    judgement.take = LKJudgement::Take::fail;
    judgement.error = error;
    judgement.keepPartial = keepPartial;
    return judgement;
}

} // namespace

LKError lkSizeMismatch()
{
    return lkLauncherError(lkLauncherErrorInstallFailed,
                           QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie."));
}

std::optional<LKError> lkSpaceShortage(const QString& folder, qint64 needed)
{
    QStorageInfo storage(folder);
    const qint64 free = storage.bytesAvailable();
    // A disk whose free space cannot be read does not stop the download. The worker passes just
    // the missing part: with 400 of 1000 bytes received, 600 free bytes are enough.
    if (!storage.isValid() || free < 0 || free >= needed)
        return std::nullopt;
    qCWarning(lkLog) << "download: not enough space in" << folder << "needed" << needed << "free"
                     << free;
    return lkLauncherError(lkLauncherErrorInstallFailed,
                           QStringLiteral("Za mało miejsca na dysku. Potrzeba %1, wolne %2.")
                               .arg(lkMegabytes(needed), lkMegabytes(free)));
}

LKJudgement lkJudgeResponse(const LKResponseHead& head, qint64 from, const QByteArray& etag,
                            qint64 published)
{
    using Take = LKJudgement::Take;
    if (head.status == 0 || (head.status >= 300 && head.status < 400))
        return taking(Take::skip);
    // A restart is only returned when from is above 0, and the worker then asks from 0, so the
    // answer to that request cannot lead to another restart.
    if (head.status == 206 && from > 0) {
        qint64 first = -1;
        qint64 total = -1;
        if (!parseContentRange(head.contentRange, &first, &total) || first != from)
            return taking(Take::restart, "the server sent another range");
        if (!etag.isEmpty() && !head.etag.isEmpty() && head.etag != etag)
            return taking(Take::restart, "the archive changed on the server");
        if (total >= 0 && total != published)
            return failing(lkSizeMismatch(), false);
        return taking(Take::append);
    }
    if (head.status == 416 && from > 0)
        return taking(Take::restart, "the server refused the range");
    if (head.status != 200)
        return failing(
            lkLauncherError(lkLauncherErrorBadStatus,
                            QStringLiteral("Serwer odpowiedział kodem %1.").arg(head.status)),
            true);
    // A negative length passes here; the worker still checks the bytes it receives against the
    // published size.
    if (head.contentLength >= 0 && head.contentLength != published) {
        qCWarning(lkLog) << "download: the server announces" << head.contentLength
                         << "bytes, published" << published;
        return failing(lkSizeMismatch(), false);
    }
    return taking(Take::whole);
}
