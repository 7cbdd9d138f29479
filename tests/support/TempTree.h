#pragma once

#include "QStringPrinter.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A directory tree made for one test under the temporary directory and removed after it.
// Paths are given relative to its root, with "/".
class TempTree
{
public:
    TempTree() { EXPECT_TRUE(m_dir.isValid()) << qPrintable(m_dir.errorString()); }

    /// The root, without a trailing separator.
    QString Root() const { return m_dir.path(); }
    QString Path(const QString &relative) const { return Root() + QLatin1Char('/') + relative; }

    /// Makes the directory and its parents; returns its full path.
    QString Dir(const QString &relative) const
    {
        EXPECT_TRUE(QDir().mkpath(Path(relative))) << qPrintable(relative);
        return Path(relative);
    }

    /// Makes the file with `content`, and its parent directories; returns its full path.
    QString File(const QString &relative, const QByteArray &content = "payroll") const
    {
        const QString path = Path(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
        file.write(content);
        return path;
    }

    /// Makes a symbolic link at `relative` that points to `target` as given.
    QString Link(const QString &target, const QString &relative) const
    {
        const QString path = Path(relative);
        EXPECT_TRUE(QFile::link(target, path)) << qPrintable(path);
        return path;
    }

    /// The whole content of a file; a null array when it cannot be read.
    static QByteArray Read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
};
