#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

/// The machine-wide lock that keeps two updates (the window, payroll-update, two operators)
/// from writing the same package and replacing the same copies at once. It is a lock the
/// system holds on an open file (flock on POSIX, LockFileEx on Windows) and releases when
/// its holder ends, however it ends: a lock left by a process that died is free again.
///
/// No other account can take the lock away, stall it or turn it: the file lives in a
/// directory only its owner (root, the administrators, or the running account for a lock of
/// its own) may write, it is opened read-only, without blocking and never through a link,
/// and nothing is ever written into it. A link, a directory, a FIFO or a file with a second
/// name at its place, a file of another account or one that others may write is refused
/// with one line. A missing file is created (mode 0644) where the account may create it:
/// the machine's by root or an administrator; other accounts then take it read-only. Taken
/// without waiting; released by Release() or the destructor.
class TUpdateLock
{
public:
    /// The process that holds the lock, as the system reports it.
    struct THolder
    {
        qint64 Pid = 0;    ///< 0 when the system does not say
        QString Program;   ///< its program's name; empty when unknown
        QDateTime Started; ///< when it started; invalid when unknown
    };

    /// The lock at `path` (Platform::UpdateLockPath() for the machine's).
    explicit TUpdateLock(QString path);
    ~TUpdateLock();
    TUpdateLock(const TUpdateLock &) = delete;
    TUpdateLock &operator=(const TUpdateLock &) = delete;

    /// Takes the lock unless this object holds it already. Empty when it is held now, else
    /// the one line why not: "another update is running (process N, PROGRAM, since T)", or
    /// "cannot take the update lock P: REASON" when the file cannot be used.
    QString Take();
    void Release();
    bool Held() const { return m_held; }
    /// The last Take() was refused because another update holds the lock (a refusal worth
    /// waiting out), not because the file cannot be used.
    bool Busy() const { return m_busy; }
    QString Path() const { return m_path; }

    /// "another update is running (…)" naming `holder` with what is known of it.
    static QString RunningText(const THolder &holder);

private:
    QString m_path;
    bool m_held = false;
    bool m_busy = false;
    /// The open lock file: a descriptor on POSIX, a HANDLE on Windows.
    intptr_t m_file = -1;
};
