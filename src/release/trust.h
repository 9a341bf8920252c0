#pragma once

#include "release/envelope.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// What a release check made of the index's signature.
enum class LKTrust {
    none,          // the check ended before (a transfer or server error)
    unsignedIndex, // accepted without a signature: no key trusted, or none published yet
    signedIndex,   // signed by a trusted key and newer than or the same as anything seen
    refused,       // not accepted; the refusal says why
};
enum class LKTrustRefusal { none, signature, rollback, expired };

// "signed", "unsigned", "refused"; empty for none.
QString lkTrustName(LKTrust trust);
// "signature", "rollback", "expired"; empty for none.
QString lkTrustRefusalName(LKTrustRefusal refusal);
// The status line of a refused check.
QString lkTrustRefusalTitle(LKTrustRefusal refusal);
QString lkTrustRefusalNote(LKTrustRefusal refusal);

// What the launcher remembers of the signed indexes it accepted: the highest version, the
// digest of that index's bytes and its issue time.
struct LKTrustState
{
    qint64 version = 0;
    QString indexSha256;
    QString issued;

    friend bool operator==(const LKTrustState&, const LKTrustState&) = default;
};

// $XDG_STATE_HOME/Boiskor/trust.json, with ~/.local/state standing in for an unset or
// relative XDG_STATE_HOME.
QString lkTrustStatePath();
// Nothing when the file does not exist: no signed index was ever accepted. A file that
// cannot be read or parsed, or anything but a regular file at the name (a link is never
// followed, a FIFO never waited at), reads as a state of version 0: a signed index was
// seen, so a missing envelope stays refused.
std::optional<LKTrustState> lkReadTrustState(const QString& path);
// Writes the state through a temporary file renamed over the old one, durably and never
// through a link at the name (folder made 0700).
bool lkWriteTrustState(const QString& path, const LKTrustState& state, QString* error);

// The keys built in at configure time plus those in the file named by
// BOISKOR_LAUNCHER_TRUSTED_KEYS, read now. A key file that cannot be read or holds a line
// that is not a key gives a problem: the check then refuses rather than go on without it.
struct LKTrustedKeys
{
    QList<QByteArray> keys;
    QString problem;
};
LKTrustedKeys lkTrustedKeys();
// The keys built into this launcher.
QList<QByteArray> lkBuiltInTrustedKeys();

// The policy applied to one index and its envelope, for at least one trusted key.
struct LKTrustVerdict
{
    LKTrust trust = LKTrust::refused;
    LKTrustRefusal refusal = LKTrustRefusal::none;
    // The statement names other index bytes: worth fetching both once more.
    bool mismatch = false;
    // What to remember once the index is taken, when it changes.
    std::optional<LKTrustState> remember;
    // One line for the log.
    QString log;
};

// `envelope` is nothing when the server has none (404); `seen` what lkReadTrustState gave.
LKTrustVerdict lkJudgeIndex(const QByteArray& index, const std::optional<QByteArray>& envelope,
                            const QList<QByteArray>& keys, const std::optional<LKTrustState>& seen,
                            const QDateTime& now);
