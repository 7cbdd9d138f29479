#pragma once

#include <QList>
#include <QTcpServer>

/// A listening socket that keeps accepted connections as raw descriptors,
/// so that another socket object can take them over.
class ListenServer : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;
    ~ListenServer() override;

    /// Oldest accepted descriptor, handed to the caller; -1 when none waits.
    qintptr TakeDescriptor();
    bool HasDescriptor() const { return !m_descriptors.isEmpty(); }

protected:
    void incomingConnection(qintptr handle) override;

private:
    QList<qintptr> m_descriptors;
};
