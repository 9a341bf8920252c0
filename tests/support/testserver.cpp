/*
 * Sets up a TLS server for a test: certificates made in a temporary folder, the server listening
 * with them, then their authority trusted if asked.
 */
#include "testserver.h"

#include <QSslCertificate>
#include <QSslConfiguration>

LKTestServer::LKTestServer(bool trusted) : m_server(std::make_unique<LKHttpsServer>())
{
    // Each step needs the one before it, so the first failure ends the chain.
    m_ok = m_dir.isValid() && lkMakeDevCertificates(m_dir.path(), &m_certs, &m_error) &&
           m_server->listen(m_certs.certFile, m_certs.keyFile, 0, &m_error) &&
           (!trusted || lkTrustTestAuthority(m_certs.caFile));
}

bool lkTrustTestAuthority(const QString& caFile)
{
    const QList<QSslCertificate> cas = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (cas.isEmpty())
        return false;
    // This is a copy: the added authorities count only for connections set up after it is put back
    // as the default.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}
