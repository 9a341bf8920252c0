#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// The release server's base URL, an HTTPS origin without a trailing slash. Built in at
// configure time; BOISKOR_LAUNCHER_SERVER overrides it for development when it holds an
// HTTPS origin. An override that is not one gives no server at all (empty, so nothing is
// fetched), never the built-in one in its place; the launcher refuses to start then
// (lkServerRefusal) and the refusal is logged with its reason. Decided once, on first use.
QString lkServer();
// lkServer() + "/v1/downloads", formed once.
QUrl lkIndexURL();
// lkServer() + "/assets/builds/"; a build's archive is this followed by its file name.
QString lkFilesURL();

// The text as an HTTPS origin ("https://host" or "https://host:port"), or nothing when it
// carries another scheme, user info, a path, a query or a fragment. One trailing slash is
// dropped.
std::optional<QString> lkHTTPSOrigin(const QString& text);

// The base URL that an override `environment` (empty when unset) and the built-in value
// give. A refused override gives an empty URL and is described, in Polish, in `refusal`.
QString lkServerFrom(const QString& environment, const QString& builtIn, QString* refusal);

// Why BOISKOR_LAUNCHER_SERVER cannot be used, in Polish, or nothing when it is unset or an
// HTTPS origin. The launcher says so and does not start, rather than reach another server.
std::optional<QString> lkServerRefusal();

// Adds the PEM authorities in the file named by BOISKOR_LAUNCHER_CA_FILE to the trusted
// set of the process; certificate checks stay on. True when unset. False, with a warning
// in the log (and on stderr), when the file cannot be read or holds no certificate.
bool lkTrustExtraAuthorities();
