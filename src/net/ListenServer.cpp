/*
 * Queues accepted descriptors, handing them out oldest first; any still waiting at destruction are
 * closed here.
 */
#include "net/ListenServer.h"

#include "net/SocketDescriptor.h"

ListenServer::~ListenServer()
{
    for (qintptr fd : m_descriptors)
        SocketDescriptor::Close(fd);
}

qintptr ListenServer::TakeDescriptor()
{
    return m_descriptors.isEmpty() ? -1 : m_descriptors.takeFirst();
}

void ListenServer::incomingConnection(qintptr handle)
{
    m_descriptors.append(handle);
}
