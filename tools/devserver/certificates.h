#pragma once

#include <QString>

// A local certificate authority and a server certificate for 127.0.0.1 and localhost,
// made with the openssl command. Existing files in the folder are reused.
struct LKDevCertificates
{
    QString caFile;   // PEM certificate of the authority, for clients to trust
    QString certFile; // PEM server certificate
    QString keyFile;  // PEM server key
};

// Returns false and fills error when openssl is missing or fails.
bool lkMakeDevCertificates(const QString& dir, LKDevCertificates* out, QString* error);
