#pragma once

#include <QAbstractSocket>
#include <QHostInfo>
#include <QString>

// Translation of the errors that Qt and the operating system report into the
// Winsock numbering that the rest of the program uses.

/// Winsock code for an errno value; 0 for 0, WSAECONNABORTED for values without a counterpart.
int SocketErrorFromErrno(int err);

/// Winsock code for a Qt socket error. Qt folds several system errors into
/// NetworkError; `errorString` (Qt's untranslated text) tells them apart.
int SocketErrorFromQt(QAbstractSocket::SocketError error, const QString &errorString = {});

/// Winsock code for a failed host-name lookup (0 for NoError).
int SocketErrorFromHostInfo(QHostInfo::HostInfoError error);
