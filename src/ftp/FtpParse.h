#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Pure helpers of the control connection: reply-line splitting, the reply
// parsing routines and the masking of secrets in shown commands. Positions
// are 0-based indexes into the text; each routine returns where it stopped.

/// Skips blanks, takes an optional sign and a run of digits into `value`
/// (0 when there are none); returns the position of the first non-digit.
/// Digits beyond the width of the value wrap around.
int GetInteger(const QString &text, int pos, int &value);
/// The same with a 64-bit value.
int GetInt64(const QString &text, int pos, int64_t &value);
/// Skips blanks; when a double quote follows, copies up to the closing quote
/// ("" stands for one quote) into `value` and returns the position after it;
/// otherwise `value` is empty and the position of that character is returned.
int GetQuotedString(const QString &text, int pos, QString &value);
/// Skips blanks and copies up to the next space or the end of the text.
int GetNextString(const QString &text, int pos, QString &value);

/// Length of the first complete reply line in `pending` (line and line end),
/// or 0 when no complete line is there. The search stops at the first zero
/// byte. With `acceptLF` a line ends at LF, else only at CR LF.
int ReplyLineLength(const QByteArray &pending, bool acceptLF);
/// `line` without the CR and LF characters at its end.
QByteArray StripLineEnd(const QByteArray &line);

/// True when `line` begins with a digit and the number at its start is not
/// followed by "-": the final line of a reply. `code` receives the number.
bool IsFinalReplyLine(const QString &line, int &code);

/// The text shown in place of a password.
inline constexpr const char *PasswordMask = "********";
/// `command` as it may be shown: a PASS argument and both SITE PSWD values masked.
QString MaskedCommand(const QString &command);

/// `text` safe to print on a terminal: control characters (escape sequences,
/// bells, carriage returns, C1 controls) each become "?"; tabs stay.
QString TerminalSafeText(const QString &text);
