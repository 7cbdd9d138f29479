/*
 * Runs the scripted server as a child process and talks to it over its standard streams. The first
 * output line carries the port, "report" on its input asks for counts, and closing that input asks
 * it to quit. port() and report() are of use only after start() has returned true, and a failed
 * start leaves the port at 0. The waits block under a time limit, so the caller needs no running
 * event loop.
 */
#include "ScriptedServerProcess.h"

#include "SystemHelpers.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kReportTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;

/// Reads one line of the server's output, waiting at most until `deadline`;
/// empty when none came.
QByteArray ReadLine(QProcess &process, const QDeadlineTimer &deadline)
{
    // Buffered output is looked at before the deadline and the process state, so a whole line that
    // already came is still returned after the server has ended.
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() != QProcess::Running)
            return {};
        // The deadline can pass after the check above, hence at least 1 ms. Output without a line
        // end only leads to another round.
        process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    return process.readLine().trimmed();
}

} // namespace

ScriptedServerProcess::~ScriptedServerProcess()
{
    // Stopping here, while m_process still exists, gives the server its chance to quit by itself;
    // QProcess's own destructor would kill it.
    stop();
}

QString ScriptedServerProcess::program()
{
    return SystemHelpers::BuiltProgram(PAYROLL_SCRIPTED_FTP_SERVER);
}

bool ScriptedServerProcess::start(const QString &scenario, const QStringList &options)
{
    m_error.clear();
    m_port = 0;
    m_process.setProgram(program());
    m_process.setArguments(QStringList{scenario} + options);
    // Error output must stay out of the stream that carries the port and the reports.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    if (!m_process.waitForStarted(kStartTimeoutMs)) {
        m_error = program() + QStringLiteral(": ") + m_process.errorString();
        return false;
    }
    const QByteArray line = ReadLine(m_process, QDeadlineTimer(kStartTimeoutMs));
    bool ok = false;
    const uint port = line.toUInt(&ok);
    // An empty line, from a time-out or an early end, fails the conversion. 65536 would convert,
    // but the cast to quint16 would make it 0.
    if (!ok || port == 0 || port > 65535) {
        m_error =
            QStringLiteral("the scripted server gave no port (\"%1\"): %2")
                .arg(QString::fromUtf8(line), QString::fromUtf8(m_process.readAllStandardError()));
        stop();
        return false;
    }
    m_port = quint16(port);
    return true;
}

QByteArray ScriptedServerProcess::hostAndPort() const
{
    return host().toUtf8() + ':' + QByteArray::number(m_port);
}

ScriptedServerReport ScriptedServerProcess::report()
{
    ScriptedServerReport result;
    if (m_process.state() != QProcess::Running)
        return result;
    m_process.write("report\n");
    const QByteArray line = ReadLine(m_process, QDeadlineTimer(kReportTimeoutMs));
    // "report <sent> <connections> <data connections>" and the commands, tab-separated.
    const QList<QByteArray> fields = line.split('\t');
    // "report", "4096", "1", "2", "QUIT" gives 4096 bytes, 1 connection, 2 data connections and
    // one command. Four fields mean that no command came yet.
    if (fields.size() < 4 || fields[0] != "report")
        return result;
    result.valid = true;
    result.bytesSent = fields[1].toLongLong();
    result.connections = fields[2].toInt();
    result.dataConnections = fields[3].toInt();
    for (qsizetype i = 4; i < fields.size(); ++i)
        result.commands << QString::fromUtf8(fields[i]);
    return result;
}

QString ScriptedServerProcess::diagnostics()
{
    // Reading drains the channel, so the text is gathered in m_errorOutput and a later call still
    // returns the earlier part.
    m_errorOutput += m_process.readAllStandardError();
    QString text = QString::fromUtf8(m_errorOutput);
    if (m_process.state() == QProcess::NotRunning)
        text += QStringLiteral("[the server has ended: %1, status %2]")
                    .arg(m_process.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit")
                                                                        : QStringLiteral("crash"))
                    .arg(m_process.exitCode());
    return text;
}

bool ScriptedServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(kStopTimeoutMs)) {
        // The second wait lets QProcess take note of the end. The result is false even if the kill
        // worked.
        m_process.kill();
        m_process.waitForFinished(kStopTimeoutMs);
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}
