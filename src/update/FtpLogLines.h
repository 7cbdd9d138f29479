#pragma once

#include <QString>

#include <functional>

class TFtpClient;

/// Binds the client's command, display, error and connect events to `log`, with the texts
/// the window's activity log shows ("Command …" with the password masked, "FTP …",
/// "FTP Error …", "FTP connect N").
void BindFtpLogLines(TFtpClient &client, std::function<void(const QString &line)> log);
