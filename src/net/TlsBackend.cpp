#include "net/TlsBackend.h"

#include <QSslSocket>
#include <QStringList>

namespace {

QString Selected()
{
    const QString name = TlsBackend::Name();
    // Looked at first: Qt warns on the console about a backend it does not have.
    const QStringList available = QSslSocket::availableBackends();
    if (!available.contains(name))
        return QStringLiteral("TLS needs Qt's OpenSSL backend (the plugin tls/qopensslbackend), "
                              "which is not here (available: %1); no other backend is used")
            .arg(available.isEmpty() ? QStringLiteral("none")
                                     : available.join(QStringLiteral(", ")));
    // Told only when another one is named: Qt warns on the console when it is told to take a
    // backend once one is bound, even the same one.
    if (QSslSocket::activeBackend() != name && !QSslSocket::setActiveBackend(name))
        return QStringLiteral("TLS needs Qt's OpenSSL backend, but the %1 backend is already in "
                              "use in this process")
            .arg(QSslSocket::activeBackend());
    if (!QSslSocket::supportsSsl())
        return QStringLiteral("Qt's OpenSSL TLS backend cannot load the OpenSSL library");
    return {};
}

} // namespace

QString TlsBackend::Name()
{
    return QStringLiteral("openssl");
}

QString TlsBackend::Select()
{
    // Plugins do not come or go while the process runs: the first answer holds.
    static const QString why = Selected();
    return why;
}
