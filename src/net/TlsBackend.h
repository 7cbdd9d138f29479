#pragma once

#include <QString>

/// The one TLS stack of every encrypted connection: Qt's OpenSSL backend, on Windows as
/// on Linux. Nothing falls back to another backend: Qt's schannel backend (Windows)
/// resumes no TLS session, so a server that demands that a protected data connection
/// resume the control connection's session refuses every data connection, and it does
/// not search a CA file that the client is given.
namespace TlsBackend {

/// The name Qt knows the backend by.
QString Name();

/// Makes the OpenSSL backend Qt's active one. Runs before the process's first TLS
/// object (Qt binds every later one to the backend active then). Empty when the backend
/// is active and has its library, else one line that says why not.
QString Select();

} // namespace TlsBackend
