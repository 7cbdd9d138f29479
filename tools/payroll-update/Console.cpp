#include "Console.h"

#include "files/NativePath.h"

#include "ftp/FtpParse.h"

#include <QDateTime>

namespace {

constexpr int BarWidth = 30;

} // namespace

TConsole::TConsole(FILE *stream, bool terminal) : m_stream(stream), m_terminal(terminal) {}

bool TConsole::OpenLog(const QString &path, QString *reason)
{
    m_log.setFileName(path);
    if (m_log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return true;
    if (reason)
        *reason = m_log.errorString();
    return false;
}

void TConsole::Line(const QString &text, bool shown)
{
    // Bytes of a path that are no UTF-8 show as \xNN.
    const QString safe = TerminalSafeText(NativePath::Shown(text));
    if (shown) {
        ClearStatus();
        std::fputs(safe.toLocal8Bit().constData(), m_stream);
        std::fputc('\n', m_stream);
        std::fflush(m_stream);
    } else {
        m_statusShown = false;
    }
    if (m_log.isOpen()) {
        m_log.write(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")).toUtf8() +
            safe.toUtf8() + '\n');
        m_log.flush();
    }
}

void TConsole::Progress(qint64 count, qint64 expected)
{
    if (!m_terminal)
        return;
    const qint64 kbytes = count / 1000;
    if (expected <= 0) {
        Status(QStringLiteral("%1 kbytes").arg(kbytes));
        return;
    }
    const int percent = static_cast<int>(std::min<qint64>(100, count * 100 / expected));
    const int filled = percent * BarWidth / 100;
    Status(QStringLiteral("[%1%2] %3%  %4 of %5 kbytes")
               .arg(QString(filled, QLatin1Char('#')), QString(BarWidth - filled, QLatin1Char('.')))
               .arg(percent, 3)
               .arg(kbytes)
               .arg(expected / 1000),
           percent == 100);
}

void TConsole::Searched(qint64 directories)
{
    if (m_terminal)
        Status(QStringLiteral("Searching: %1 directories").arg(directories));
}

void TConsole::Status(const QString &text, bool force)
{
    if (!force && m_drawn.isValid() && m_drawn.elapsed() < RedrawMs)
        return;
    m_drawn.start();
    // "\r" and erase-to-end-of-line redraw the one status line in place.
    std::fputs(("\r" + text + QStringLiteral("\033[K")).toLocal8Bit().constData(), m_stream);
    std::fflush(m_stream);
    m_statusShown = true;
}

void TConsole::ClearStatus()
{
    if (!m_statusShown)
        return;
    std::fputs("\r\033[K", m_stream);
    m_statusShown = false;
    // The wiped line is drawn again by the next status, however soon it comes.
    m_drawn.invalidate();
}
