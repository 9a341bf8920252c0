/*
 * Decides whether a downloaded release index may be used, and keeps the record that this decision
 * leans on from one run to the next. lkTrustedKeys gathers the keys, lkReadTrustState gives what
 * was accepted before, and lkJudgeIndex weighs the index and its envelope against both. It writes
 * nothing itself: a changed state is handed back in the verdict's remember field, for
 * lkWriteTrustState to store once the index is taken. The other functions turn verdicts into names
 * and player-facing text.
 */
#include "release/trust.h"

#include "platform/digest.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>

#ifndef LK_BUILTIN_TRUSTED_KEYS
#define LK_BUILTIN_TRUSTED_KEYS ""
#endif

namespace {

// A refusal carries no state to remember, so a refused index cannot replace the record of the last
// accepted one.
LKTrustVerdict refuse(LKTrustRefusal refusal, const QString& log)
{
    return {LKTrust::refused, refusal, false, std::nullopt, log};
}

} // namespace

QString lkTrustName(LKTrust trust)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when one is added.
    switch (trust) {
    case LKTrust::unsignedIndex:
        return QStringLiteral("unsigned");
    case LKTrust::signedIndex:
        return QStringLiteral("signed");
    case LKTrust::refused:
        return QStringLiteral("refused");
    case LKTrust::none:
        break;
    }
    return {};
}

QString lkTrustRefusalName(LKTrustRefusal refusal)
{
    switch (refusal) {
    case LKTrustRefusal::signature:
        return QStringLiteral("signature");
    case LKTrustRefusal::rollback:
        return QStringLiteral("rollback");
    case LKTrustRefusal::expired:
        return QStringLiteral("expired");
    case LKTrustRefusal::none:
        break;
    }
    return {};
}

QString lkTrustRefusalTitle(LKTrustRefusal refusal)
{
    switch (refusal) {
    case LKTrustRefusal::rollback:
        return QStringLiteral("Serwer podał starszą listę wydań.");
    case LKTrustRefusal::expired:
        return QStringLiteral("Podpis listy wydań wygasł.");
    // A bad signature and none share the general title below; lkTrustRefusalNote groups them the
    // same way.
    case LKTrustRefusal::signature:
    case LKTrustRefusal::none:
        break;
    }
    return QStringLiteral("Nie można potwierdzić listy wydań.");
}

QString lkTrustRefusalNote(LKTrustRefusal refusal)
{
    switch (refusal) {
    case LKTrustRefusal::rollback:
        return QStringLiteral("Launcher nie cofnie gry do starszej wersji.");
    case LKTrustRefusal::expired:
        return QStringLiteral("Sprawdź datę i godzinę w systemie.");
    case LKTrustRefusal::signature:
    case LKTrustRefusal::none:
        break;
    }
    return QStringLiteral("Podpis wydawcy jest nieprawidłowy lub go brak. Gra nie zostanie "
                          "zaktualizowana.");
}

QString lkTrustStatePath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/Boiskor/trust.json");
}

std::optional<LKTrustState> lkReadTrustState(const QString& path)
{
    if (!lkEntryExists(path))
        return std::nullopt;
    // Anything but a regular file of ours there (a link, a FIFO) was seen and says nothing.
    const std::optional<QByteArray> text = lkReadOwnFile(path, 65536);
    if (!text)
        return LKTrustState{};
    const QJsonObject object = QJsonDocument::fromJson(*text).object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    // toInteger(-1) gives -1 for a number that is not whole, such as 1.5, so fractions and
    // negative versions both end as the version 0 state.
    if (!version.isDouble() || version.toInteger(-1) < 0)
        return LKTrustState{};
    return LKTrustState{version.toInteger(), object.value(QStringLiteral("sha256")).toString(),
                        object.value(QStringLiteral("issued")).toString()};
}

bool lkWriteTrustState(const QString& path, const LKTrustState& state, QString* error)
{
    const QString dir = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder already exists, so only a folder that cannot be made
    // stops here.
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot make ") + dir;
        return false;
    }
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QJsonObject object{{QStringLiteral("version"), state.version},
                             {QStringLiteral("sha256"), state.indexSha256},
                             {QStringLiteral("issued"), state.issued}};
    // The result is an errno value, with 0 for success; error is set only on failure.
    if (const int err = lkWriteFileReplacing(
            path, QJsonDocument(object).toJson(QJsonDocument::Compact), true)) {
        *error = QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    return true;
}

QList<QByteArray> lkBuiltInTrustedKeys()
{
    // Configure-time keys come space-separated and were checked then.
    return lkParseTrustedKeys(QByteArray(LK_BUILTIN_TRUSTED_KEYS).replace(' ', '\n'))
        .value_or(QList<QByteArray>{});
}

LKTrustedKeys lkTrustedKeys()
{
    // The built-in keys stay in the result even when the key file fails, so a caller must look at
    // problem before using keys.
    LKTrustedKeys result{lkBuiltInTrustedKeys(), {}};
    const QString path = qEnvironmentVariable("BOISKOR_LAUNCHER_TRUSTED_KEYS");
    if (path.isEmpty())
        return result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.problem =
            QStringLiteral("cannot read the trusted keys in %1: %2").arg(path, file.errorString());
        return result;
    }
    // lkParseTrustedKeys takes the whole file or nothing: one bad line rejects it, and badLine
    // says which one for the log.
    int badLine = 0;
    const auto keys = lkParseTrustedKeys(file.read(1024 * 1024), &badLine);
    if (!keys) {
        result.problem = QStringLiteral("line %1 of %2 is not a public key").arg(badLine).arg(path);
        return result;
    }
    // A key that is both built in and in the file is listed once.
    for (const QByteArray& key : *keys)
        if (!result.keys.contains(key))
            result.keys.append(key);
    return result;
}

// The order of the checks decides which refusal is reported: envelope and signature first, then
// the index bytes, then the version, then the expiry. A statement that is both older than the last
// one and expired is therefore reported as a rollback. Nothing in the statement is used until
// lkVerifyIndexEnvelope has accepted it.
LKTrustVerdict lkJudgeIndex(const QByteArray& index, const std::optional<QByteArray>& envelope,
                            const QList<QByteArray>& keys, const std::optional<LKTrustState>& seen,
                            const QDateTime& now)
{
    if (!envelope) {
        // Even a state of version 0, which stands for an unreadable record, counts as seen here
        // and refuses the missing envelope.
        if (seen)
            return refuse(LKTrustRefusal::signature,
                          QStringLiteral("the server has no envelope, but a signed index "
                                         "(version %1) was accepted before")
                              .arg(seen->version));
        // Publishers switch signing on without breaking anyone; once seen, it stays on.
        return {LKTrust::unsignedIndex, LKTrustRefusal::none, false, std::nullopt,
                QStringLiteral("the server has no envelope and no signed index was accepted "
                               "before: taking the index unsigned")};
    }
    // The size is checked before the envelope is parsed.
    if (envelope->size() > lkEnvelopeBodyLimit)
        return refuse(
            LKTrustRefusal::signature,
            QStringLiteral("the envelope is larger than %1 bytes").arg(lkEnvelopeBodyLimit));
    const LKEnvelopeCheck check = lkVerifyIndexEnvelope(*envelope, keys);
    if (!check.statement)
        return refuse(LKTrustRefusal::signature, check.problem);
    const LKIndexStatement& statement = *check.statement;

    // The digest is taken over the index exactly as received. Parsing and writing the JSON again
    // could change its bytes and break the match.
    LKSha256 digest;
    digest.update(index.constData(), index.size());
    const QString indexSha256 = digest.hex();
    if (statement.indexLength != index.size() || statement.indexSha256 != indexSha256) {
        LKTrustVerdict verdict =
            refuse(LKTrustRefusal::signature,
                   QStringLiteral("the statement names other index bytes (%1 bytes, SHA-256 %2) "
                                  "than were received (%3 bytes, SHA-256 %4)")
                       .arg(statement.indexLength)
                       .arg(statement.indexSha256)
                       .arg(index.size())
                       .arg(indexSha256));
        // The index and its envelope are separate downloads, so a release published between the
        // two can pair an old one with a new one. The flag tells this case from a bad signature.
        verdict.mismatch = true;
        return verdict;
    }
    // With version 7 seen, version 6 is refused here, version 7 goes on to the digest check below,
    // and version 8 passes both.
    if (seen && statement.version < seen->version)
        return refuse(LKTrustRefusal::rollback,
                      QStringLiteral("version %1 is older than version %2 accepted before")
                          .arg(statement.version)
                          .arg(seen->version));
    // A version number stands for one set of index bytes, so the same number with another digest
    // is refused as well.
    if (seen && statement.version == seen->version && indexSha256 != seen->indexSha256)
        return refuse(LKTrustRefusal::rollback,
                      QStringLiteral("version %1 names other index bytes than when it was "
                                     "accepted before")
                          .arg(statement.version));
    // The expiry moment itself already counts as expired.
    if (now >= statement.expiresAt)
        return refuse(LKTrustRefusal::expired,
                      QStringLiteral("the statement expired at %1").arg(statement.expires));

    LKTrustVerdict verdict{LKTrust::signedIndex, LKTrustRefusal::none, false, std::nullopt,
                           QStringLiteral("signed by key %1, version %2, issued %3, expires %4")
                               .arg(check.keyIds.join(QStringLiteral(", ")))
                               .arg(statement.version)
                               .arg(statement.issued, statement.expires)};
    const LKTrustState state{statement.version, indexSha256, statement.issued};
    // Checking the same index again leaves remember empty, so the record needs no rewriting. The
    // same version and bytes with a new issue time still count as a change.
    if (!seen || *seen != state)
        verdict.remember = state;
    return verdict;
}
