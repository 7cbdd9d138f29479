#pragma once

#include <QCommandLineOption>
#include <QString>

/// What is wrong with a server setting, found before anything connects: a port the
/// connection would refuse later reads as the operator wrote it, not as the socket layer
/// words it.
namespace ServerCheck {

/// Why `port` (a number or a service name) cannot be connected to; empty when it can.
QString PortProblem(const QString &port);

/// Why the server setting `setting` (ServerAddress::SplitList's form, one or more servers)
/// cannot be used; empty when every server in it can.
QString SettingProblem(const QString &setting);

/// `--proxy URL`, the same in every tool that downloads: the forms a proxy URL takes and
/// where the proxy comes from when the option is not given.
QCommandLineOption ProxyOption();

} // namespace ServerCheck
