/*
 * Makes a local certificate authority and a server certificate signed by it, by running the
 * openssl command in the target folder. The three result paths are filled in first, and an
 * existing full set ends the work there. Otherwise an extension file is written and three openssl
 * steps run in order, each using files from the step before.
 */
#include "certificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

bool openssl(const QStringList& args, const QString& workDir, QString* error)
{
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted()) {
        *error = QStringLiteral("cannot start openssl");
        return false;
    }
    p.waitForFinished(60000);
    // A crash and a non-zero exit code are both failures. The first argument names the subcommand
    // in the message, as in "openssl req failed".
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.value(0), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

} // namespace

bool lkMakeDevCertificates(const QString& dir, LKDevCertificates* out, QString* error)
{
    QDir d(dir);
    if (!d.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    out->caFile = d.filePath(QStringLiteral("ca.pem"));
    out->certFile = d.filePath(QStringLiteral("server.pem"));
    out->keyFile = d.filePath(QStringLiteral("server.key"));
    // The set is reused only when complete. If one file is gone, the authority is made anew too,
    // so clients must then trust the new ca.pem.
    if (QFile::exists(out->caFile) && QFile::exists(out->certFile) && QFile::exists(out->keyFile))
        return true;

    const QString ext = d.filePath(QStringLiteral("server.ext"));
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1").arg(ext);
        return false;
    }
    // The names clients check come from this file, since x509 -req does not copy extensions from
    // the request by default. The IP entry is needed for URLs that use 127.0.0.1.
    extFile.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    extFile.close();

    // clang-format off
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
                    "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Boiskor Local Release CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"}, dir, error)
        && openssl({"req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", "server.key",
                    "-out", "server.csr", "-subj", "/CN=localhost"}, dir, error)
        && openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", "server.ext",
                    "-out", "server.pem"}, dir, error);
    // clang-format on
}
