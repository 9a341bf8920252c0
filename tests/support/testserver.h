#pragma once

#include "certificates.h"
#include "httpsserver.h"

#include <QTemporaryDir>
#include <memory>

// A TLS server on loopback with its own certificate authority, for tests. By default the
// authority is added to the trusted set of the process (as BOISKOR_LAUNCHER_CA_FILE does).
class LKTestServer
{
public:
    explicit LKTestServer(bool trusted = true);

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    LKHttpsServer& server() { return *m_server; }
    QString baseUrl() const { return m_server->baseUrl(); }
    const LKDevCertificates& certificates() const { return m_certs; }

    void setHandler(LKHttpsServer::Handler handler) { m_server->setHandler(std::move(handler)); }

private:
    QTemporaryDir m_dir;
    LKDevCertificates m_certs;
    std::unique_ptr<LKHttpsServer> m_server;
    bool m_ok = false;
    QString m_error;
};

// Adds the PEM authorities in the file to the process's default TLS configuration.
bool lkTrustTestAuthority(const QString& caFile);
