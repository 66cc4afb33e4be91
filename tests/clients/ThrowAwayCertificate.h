#pragma once
// A throw-away self-signed certificate for 127.0.0.1, made by the openssl tool, for the
// loopback HTTPS servers of the clients' tests and benchmarks. Empty when the tool failed.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace tovrin::test {

struct ThrowAwayCertificate {
  QByteArray certificatePem, keyPem;  // the key is an EC (P-256) key

  static ThrowAwayCertificate make() {
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
    QProcess openssl;
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", key, "-out", cert});
    openssl.waitForFinished();
    ThrowAwayCertificate out;
    QFile k(key), c(cert);
    if (k.open(QIODevice::ReadOnly)) out.keyPem = k.readAll();
    if (c.open(QIODevice::ReadOnly)) out.certificatePem = c.readAll();
    return out;
  }
};

}  // namespace tovrin::test
