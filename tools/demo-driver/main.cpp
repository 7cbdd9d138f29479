// demo-driver: runs the updater's window and clicks its steps in order
// (download, which extracts by itself, then search and replace), printing the
// activity log as it grows and saving a picture of the finished window.
//   demo-driver SEARCH_FOLDER [SCREENSHOT.png]
// The search runs in SEARCH_FOLDER only, put in the drive list's place: the steps are
// clicked without anyone looking, so they must never replace copies outside the demo.

#include "app/PayrollDownloaderForm.h"
#include "app/WindowProcess.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

// Prints the log lines that have appeared since the last call.
class LogEcho
{
public:
    explicit LogEcho(QPlainTextEdit *memo) : m_memo(memo) {}
    void Flush()
    {
        QTextStream out(stdout);
        const QTextDocument *doc = m_memo->document();
        for (; m_printed < doc->blockCount(); ++m_printed) {
            const QString line = doc->findBlockByNumber(m_printed).text();
            if (m_printed == 0 && line.isEmpty() && doc->blockCount() == 1)
                return;
            out << line << Qt::endl;
        }
    }
    /// The log was cleared (a new search): start again from its first line.
    void Restart() { m_printed = 0; }

private:
    QPlainTextEdit *m_memo;
    int m_printed = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WindowProcess::Prepare();
    if (argc < 2 || argc > 3) {
        QTextStream(stderr) << "usage: demo-driver SEARCH_FOLDER [SCREENSHOT.png]" << Qt::endl;
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString screenshot = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!QDir::isAbsolutePath(folder) || !QDir(folder).exists()) {
        QTextStream(stderr) << "demo: " << folder << " is not an existing absolute folder"
                            << Qt::endl;
        return 2;
    }

    TFormPayrollUpdate form;
    auto *drives = form.findChild<QComboBox *>(QStringLiteral("DriveComboBox1"));
    drives->addItem(QDir::toNativeSeparators(folder));
    drives->setCurrentIndex(drives->count() - 1);
    form.show();
    auto *memo = form.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    LogEcho echo(memo);
    QObject::connect(memo, &QPlainTextEdit::textChanged, [memo, &echo] {
        if (memo->document()->isEmpty())
            echo.Restart();
    });
    QTimer echoTimer;
    QObject::connect(&echoTimer, &QTimer::timeout, [&echo] { echo.Flush(); });
    echoTimer.start(50);

    int exitCode = 0;
    QTimer::singleShot(500, [&] {
        for (const char *name : {"ButtonDownload", "ButtonSearch", "ButtonReplace"}) {
            auto *button = form.findChild<QPushButton *>(QLatin1String(name));
            if (!button->isEnabled()) {
                QTextStream(stderr) << "demo: " << button->text() << " is not enabled" << Qt::endl;
                exitCode = 1;
                break;
            }
            button->click();
            echo.Flush();
        }
        echo.Flush();
        // The log draws the lines of a burst together, a few hundredths of a second after
        // the first: the picture waits for them.
        QEventLoop settle;
        QTimer::singleShot(100, &settle, &QEventLoop::quit);
        settle.exec();
        if (!screenshot.isEmpty() && form.grab().save(screenshot))
            QTextStream(stdout) << "demo: window saved to " << screenshot << Qt::endl;
        // Leaves the loop as it is, without closing the windows first: under Wine, Qt's
        // closing of all windows at quit can go round forever.
        QApplication::exit(exitCode);
    });
    return app.exec();
}
