#pragma once

#include <QString>

#include <cstdint>

/// The machine-wide lock that keeps two updates (the window, payroll-update, two operators)
/// from writing the same package and replacing the same copies at once. It is a lock the
/// system holds on an open file (flock on POSIX, LockFileEx on Windows) and releases when
/// its holder ends, however it ends: a lock left by a process that died is free again. The
/// file also names its holder (process and start time) for the one line a second update
/// gets. Taken without waiting; released by Release() or the destructor.
class TUpdateLock
{
public:
    /// The lock at `path` (Platform::UpdateLockPath() for the machine's).
    explicit TUpdateLock(QString path);
    ~TUpdateLock();
    TUpdateLock(const TUpdateLock &) = delete;
    TUpdateLock &operator=(const TUpdateLock &) = delete;

    /// Takes the lock unless this object holds it already. Empty when it is held now, else
    /// the one line why not: "another update is running (process N, since T)", or
    /// "cannot take the update lock P: REASON" when the file cannot be used.
    QString Take();
    void Release();
    bool Held() const { return m_held; }
    QString Path() const { return m_path; }

    /// "another update is running (…)" from the holder's note in the lock file (its
    /// process number and its start as an ISO 8601 time); a note that cannot be read
    /// leaves out what it lacks.
    static QString RunningText(const QByteArray &note);

private:
    QString m_path;
    bool m_held = false;
    /// The open lock file: a descriptor on POSIX, a HANDLE on Windows.
    intptr_t m_file = -1;
};
