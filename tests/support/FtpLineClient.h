#pragma once

#include "WaitUntil.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

// A bare FTP client over QTcpSocket for testing the test servers themselves:
// sends lines, collects reply lines and the bytes of each read.
class FtpLineClient
{
public:
    FtpLineClient()
    {
        QObject::connect(&control, &QIODevice::readyRead, [this] {
            const QByteArray got = control.readAll();
            reads << got;
            m_pending += got;
            for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
                QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                if (line.endsWith('\r'))
                    line.chop(1);
                lines << QString::fromUtf8(line);
            }
        });
    }

    bool connectTo(quint16 port, const QHostAddress &host = QHostAddress(QHostAddress::LocalHost))
    {
        m_host = host;
        control.connectToHost(host, port);
        return WaitUntil([this] { return control.state() == QAbstractSocket::ConnectedState; });
    }

    void send(const QByteArray &line) { control.write(line); }

    /// Sends a command and waits for `replies` more reply lines.
    bool command(const QByteArray &line, int replies = 1)
    {
        const qsizetype want = lines.size() + replies;
        send(line + "\r\n");
        return WaitUntil([&] { return lines.size() >= want; });
    }

    bool waitLines(qsizetype count)
    {
        return WaitUntil([&] { return lines.size() >= count; });
    }

    bool closedByServer()
    {
        return WaitUntil([this] { return control.state() == QAbstractSocket::UnconnectedState; });
    }

    /// Port of a 227 or 229 reply, 0 when none.
    static quint16 PassivePort(const QString &reply)
    {
        static const QRegularExpression pasv(
            QStringLiteral("\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)"));
        static const QRegularExpression epsv(QStringLiteral("\\(\\|\\|\\|(\\d+)\\|\\)"));
        auto m = pasv.match(reply);
        if (m.hasMatch())
            return quint16(m.captured(5).toInt() * 256 + m.captured(6).toInt());
        m = epsv.match(reply);
        return m.hasMatch() ? quint16(m.captured(1).toInt()) : 0;
    }

    /// Opens a passive data connection after a 227/229 reply; its bytes go to `data`.
    bool connectData(const QString &reply)
    {
        const quint16 port = PassivePort(reply);
        if (port == 0)
            return false;
        m_data = std::make_unique<QTcpSocket>();
        watchData(m_data.get());
        QObject::connect(m_data.get(), &QAbstractSocket::connected,
                         [this] { dataConnected = true; });
        m_data->connectToHost(m_host, port);
        // The server may send everything and close before the wait looks.
        return WaitUntil([this] { return dataConnected; });
    }

    /// Listens for an active data connection; returns the port.
    quint16 listenData()
    {
        m_listener = std::make_unique<QTcpServer>();
        m_listener->listen(QHostAddress::LocalHost, 0);
        QObject::connect(m_listener.get(), &QTcpServer::newConnection, [this] {
            QTcpSocket *s = m_listener->nextPendingConnection();
            watchData(s);
            dataConnected = true;
        });
        return m_listener->serverPort();
    }

    QTcpSocket control;
    QStringList lines;
    QList<QByteArray> reads;
    QByteArray data;
    bool dataConnected = false;
    bool dataClosed = false;

private:
    void watchData(QTcpSocket *s)
    {
        QObject::connect(s, &QIODevice::readyRead, [this, s] { data += s->readAll(); });
        QObject::connect(s, &QAbstractSocket::disconnected, [this, s] {
            if (s->bytesAvailable() > 0)
                data += s->readAll();
            dataClosed = true;
        });
    }

    QByteArray m_pending;
    QHostAddress m_host;
    std::unique_ptr<QTcpSocket> m_data;
    std::unique_ptr<QTcpServer> m_listener;
};
