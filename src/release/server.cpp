/*
 * Settles which server the launcher talks to and which extra certificate authorities it accepts.
 * The environment's override passes through lkHTTPSOrigin inside lkServerFrom; lkServer keeps the
 * outcome for the life of the process, and the index and files addresses are built on it.
 */
#include "release/server.h"

#include "platform/log.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

std::optional<QString> lkHTTPSOrigin(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/")))
        return std::nullopt;
    return url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded);
}

QString lkServerFrom(const QString& environment, const QString& builtIn, QString* refusal)
{
    refusal->clear();
    // The built-in value is returned as it stands, so it must already be an origin without a
    // trailing slash.
    if (environment.isEmpty())
        return builtIn;
    if (const auto origin = lkHTTPSOrigin(environment))
        return *origin;
    // A development address mistyped as http:// must not quietly reach the players' server.
    *refusal = QStringLiteral("Adres serwera w BOISKOR_LAUNCHER_SERVER („%1”) odrzucony: "
                              "launcher łączy się tylko przez HTTPS, z adresem w postaci "
                              "https://host lub https://host:port, bez ścieżki, zapytania "
                              "i danych logowania.")
                   .arg(environment);
    return {};
}

std::optional<QString> lkServerRefusal()
{
    QString refusal;
    // Only the refusal matters here. The environment is read anew on each call, while lkServer
    // keeps its first answer.
    lkServerFrom(qEnvironmentVariable("BOISKOR_LAUNCHER_SERVER"),
                 QStringLiteral(BOISKOR_SERVER_URL), &refusal);
    if (refusal.isEmpty())
        return std::nullopt;
    return refusal;
}

QString lkServer()
{
    // The lambda runs once, on the first call, so a refusal is logged once and a later change of
    // the variable has no effect.
    static const QString server = [] {
        QString refusal;
        QString value = lkServerFrom(qEnvironmentVariable("BOISKOR_LAUNCHER_SERVER"),
                                     QStringLiteral(BOISKOR_SERVER_URL), &refusal);
        if (!refusal.isEmpty())
            qCWarning(lkLog).noquote() << refusal;
        return value;
    }();
    return server;
}

QUrl lkIndexURL()
{
    static const QUrl url(lkServer() + QStringLiteral("/v1/downloads"));
    return url;
}

QString lkFilesURL()
{
    return lkServer() + QStringLiteral("/assets/builds/");
}

bool lkTrustExtraAuthorities()
{
    const QString path = qEnvironmentVariable("BOISKOR_LAUNCHER_CA_FILE");
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lkLog).noquote()
            << "BOISKOR_LAUNCHER_CA_FILE: cannot read" << path << "-" << file.errorString()
            << "- trusting the system's authorities only";
        return false;
    }
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (authorities.isEmpty()) {
        qCWarning(lkLog).noquote() << "BOISKOR_LAUNCHER_CA_FILE: no PEM certificate in" << path
                                   << "- trusting the system's authorities only";
        return false;
    }
    // The authorities are added to a copy of the default configuration, which is then put back;
    // connections take the default when they are set up, so this has to run before the first
    // request.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}
