/*
 * Fetches the manifest published beside an archive and hands it on only once it is shown to belong
 * to the build asked for. The manifest's address is made from the archive's, its text is
 * downloaded whole into memory with retries, and then its SHA-256, its form and the archive it
 * names are checked in that order. The download drives a transfer in a loop on the calling thread,
 * while the transfer's callbacks fill the body or note a refusal that the loop reads afterwards.
 */
#include "install/delta/manifestfetch.h"

#include "install/net/retrypolicy.h"
#include "install/net/transfer.h"

#include <QCryptographicHash>
#include <algorithm>

namespace {

constexpr qsizetype manifestLimit = 64 * 1024 * 1024;

// A small file by a plain GET, up to a limit.
class SmallFetch final : public LKTransferReceiver
{
public:
    SmallFetch(const LKDownloadTimings& timings, const std::atomic_bool* cancel)
        : m_timings(timings), m_cancel(cancel), m_transfer(this, timings)
    {}

    // Blocks until the whole text is in, the answer is refused, the retries run out or cancel is
    // set; each empty result leaves its reason in *why.
    std::optional<QByteArray> get(const QUrl& url, QString* why)
    {
        LKRetryPolicy retry(m_timings.retryDelaysMs);
        qsizetype most = 0; // the most bytes one attempt brought
        for (;;) {
            // Every attempt asks from byte 0, so bytes kept from the last one would end up in
            // front of the new text.
            m_body.clear();
            m_refused.clear();
            m_transfer.send(url, 0, {});
            std::optional<LKTransferEnd> end;
            while (!(end = m_transfer.perform())) {
                if (m_cancel && m_cancel->load()) {
                    m_transfer.drop();
                    *why = QStringLiteral("cancelled");
                    return std::nullopt;
                }
                // At most 50 ms a turn, so that a cancel is noticed soon, and at least 1 ms, so
                // that the loop does not spin.
                m_transfer.wait(int(std::clamp<qint64>(m_transfer.msUntilIdle(), 1, 50)));
            }
            // Looked at before how the transfer ended: a refusal by the callbacks is final and
            // must not be retried.
            if (!m_refused.isEmpty()) {
                *why = m_refused;
                return std::nullopt;
            }
            if (end->how == LKTransferEnd::How::complete)
                return m_body;
            if (end->how == LKTransferEnd::How::resend)
                continue; // a small file, asked again whole after a pause
            // A small file, asked again whole: only an attempt that got further than any
            // before counts as progress, so a link that never gets through is given up on.
            const quint64 further = quint64(std::max<qsizetype>(0, m_body.size() - most));
            // Attempts that bring 300, 200 and 500 bytes count as 300, 0 and 200 bytes of
            // progress.
            most = std::max(most, m_body.size());
            const std::optional<int> delay =
                end->retryable ? retry.next(further, end->retryAfterMs) : std::nullopt;
            if (!delay) {
                *why =
                    QStringLiteral("the manifest did not come: ") + QString::fromUtf8(end->detail);
                return std::nullopt;
            }
            if (!lkSleepUnlessCancelled(*delay, m_cancel)) {
                *why = QStringLiteral("cancelled");
                return std::nullopt;
            }
        }
    }

private:
    Take onHead(const LKResponseHead& head) override
    {
        if (head.status == 0 || (head.status >= 300 && head.status < 400))
            return Take::skip;
        if (head.status != 200) {
            m_refused =
                QStringLiteral("the manifest's request was answered with %1").arg(head.status);
            return Take::stop;
        }
        // Room for the announced text at once: growing it would hold a large manifest twice.
        if (head.contentLength > 0 && head.contentLength <= manifestLimit)
            m_body.reserve(qsizetype(head.contentLength));
        return Take::body;
    }

    bool onBody(const char* data, size_t size) override
    {
        // Counts the bytes that really arrive, so the limit also holds when the announced length
        // is absent or wrong.
        if (m_body.size() + qsizetype(size) > manifestLimit) {
            m_refused = QStringLiteral("the manifest is too large");
            return false;
        }
        m_body.append(data, qsizetype(size));
        return true;
    }

    const LKDownloadTimings m_timings;
    const std::atomic_bool* m_cancel;
    LKTransfer m_transfer;
    QByteArray m_body;
    QString m_refused;
};

} // namespace

std::optional<LKManifest> lkFetchManifest(const QUrl& archiveUrl, const LKBuild& build,
                                          const LKDownloadTimings& timings,
                                          const std::atomic_bool* cancel, QString* why)
{
    const auto no = [&](const QString& reason) {
        *why = reason;
        return std::nullopt;
    };
    if (!build.sha256 || !build.manifest || !build.manifestSha256)
        return no(QStringLiteral("the index names no manifest"));
    // A name beside the archive, never a path elsewhere.
    const QString name = *build.manifest;
    if (name.isEmpty() || name.contains(u'/') || name.contains(u'\\') || name == u"." ||
        name == u"..")
        return no(QStringLiteral("the manifest's name is not a file name"));
    QUrl url = archiveUrl;
    QString path = url.path();
    // With the name m.json, /games/a.zip becomes /games/m.json; a path without a slash gives -1 +
    // 1 = 0 characters kept, so the name alone.
    url.setPath(path.left(path.lastIndexOf(u'/') + 1) + name);
    url.setQuery(QString());
    url.setFragment(QString());

    SmallFetch fetch(timings, cancel);
    const std::optional<QByteArray> text = fetch.get(url, why);
    if (!text)
        return std::nullopt;
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(*text, QCryptographicHash::Sha256).toHex());
    // Checked on the raw bytes before they are parsed, so the reader sees only the text the index
    // vouches for.
    if (digest != *build.manifestSha256)
        return no(QStringLiteral("the manifest's SHA-256 is not the published one"));
    std::optional<LKManifest> manifest = lkReadManifest(*text);
    if (!manifest)
        return no(QStringLiteral("the manifest cannot be read"));
    // A genuine manifest may still describe another build, so identity, size and digest must all
    // agree with this one.
    if (manifest->build != build.uuid || manifest->zipSize != build.sizeBytes ||
        manifest->zipSha256 != *build.sha256)
        return no(QStringLiteral("the manifest is another archive's"));
    return manifest;
}
