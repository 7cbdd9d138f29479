#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

/// The code page that 0 stands for: the system's encoding (UTF-8 on POSIX, the ANSI code
/// page on Windows).
uint32_t SystemCodePage();
/// Decodes `bytes` in Windows code page `codePage` (65001 = UTF-8, 1252, 437, 28591 ...).
/// Qt's converters come first; on Windows the system converts the code pages they lack
/// (all but the Unicode ones and Latin-1 when Qt has no ICU). An unknown code page
/// decodes as Latin-1, so no byte is lost.
QString DecodeCodePage(const QByteArray &bytes, uint32_t codePage);
QByteArray EncodeCodePage(const QString &text, uint32_t codePage);
/// True when `bytes` is valid UTF-8 and holds at least one multi-byte sequence.
bool IsMultiByteUtf8(const QByteArray &bytes);
