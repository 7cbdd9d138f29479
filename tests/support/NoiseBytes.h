#pragma once

#include <QByteArray>

/// Bytes that deflate cannot shrink much (xorshift), so that a package made of
/// them takes many blocks to download.
inline QByteArray Noise(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 2463534242u;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state & 0xFF);
    }
    return bytes;
}
