#pragma once

#include <QByteArray>

// True when `signature` is a valid Ed25519 signature of `message` by the raw 32-byte public
// key. Anything else (a key or signature of another length, a key that is no curve point)
// is false.
bool lkVerifyEd25519(const QByteArray& publicKey, const QByteArray& message,
                     const QByteArray& signature);
