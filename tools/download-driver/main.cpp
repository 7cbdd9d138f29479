// download-driver: runs the updater's window, clicks "1.1 Download Payroll" once
// and prints the activity log when the click handler has returned. The window
// takes its server from PAYROLL_UPDATE_HOST and saves the package in TMPDIR;
// a completed download goes on to the extraction by itself, as in the window.
// On standard error: milliseconds from the click to the "downloaded" line and
// to the handler's return, and the longest pause of the event loop in between
// the click and the "downloaded" line (how late a timer of PauseTimerMs came at
// worst). Exit code 0 only when the log has a line ending in " downloaded".
//   QT_QPA_PLATFORM=offscreen PAYROLL_UPDATE_HOST=127.0.0.1:PORT download-driver

#include "app/PayrollDownloaderForm.h"
#include "app/WindowProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextStream>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

const QString DownloadedSuffix = QStringLiteral(" downloaded");
// The interval of the timer that watches the event loop during the download.
constexpr int PauseTimerMs = 5;
// How long the window may take to appear before the click comes all the same.
constexpr int AppearMs = 5000;

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WindowProcess::Prepare();

    TFormPayrollUpdate form;
    form.show();
    auto *memo = form.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    auto *button = form.findChild<QPushButton *>(QStringLiteral("ButtonDownload"));
    if (memo == nullptr || button == nullptr) {
        QTextStream(stderr) << "download-driver: the window has no Memo1 or ButtonDownload"
                            << Qt::endl;
        return 1;
    }

    QElapsedTimer clock;
    qint64 downloadedMs = -1;
    // A timer that fires whenever the loop handles events: the longest gap between two of
    // its firings, less its interval, is the longest time the loop went unserved.
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(PauseTimerMs);
    qint64 lastFiredNs = -1;
    qint64 longestPauseNs = 0;
    const auto watched = [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastFiredNs >= 0)
            longestPauseNs = std::max(longestPauseNs, now - lastFiredNs - PauseTimerMs * 1000000LL);
        lastFiredNs = now;
    };
    QObject::connect(&watch, &QTimer::timeout, watched);
    // The log grows by whole lines; the newest one is checked as it arrives.
    QObject::connect(memo, &QPlainTextEdit::blockCountChanged, [&] {
        if (downloadedMs < 0 && clock.isValid() &&
            memo->document()->lastBlock().text().endsWith(DownloadedSuffix)) {
            downloadedMs = clock.elapsed();
            watched(); // the gap up to the line counts too
            watch.stop();
        }
    });

    int exitCode = 1;
    // Clicked once the window has appeared and been drawn, as an operator would: its first
    // drawing (styles, fonts) is no part of the download. Exposing the window draws it.
    QTimer appeared;
    appeared.setInterval(1);
    QElapsedTimer sinceShown;
    sinceShown.start();
    QObject::connect(&appeared, &QTimer::timeout, [&] {
        const QWindow *window = form.windowHandle();
        if ((window == nullptr || !window->isExposed()) && sinceShown.elapsed() < AppearMs)
            return;
        appeared.stop();
        if (!button->isEnabled()) {
            QTextStream(stderr) << "download-driver: " << button->text() << " is not enabled"
                                << Qt::endl;
            QApplication::exit(1);
            return;
        }
        clock.start();
        lastFiredNs = 0;
        watch.start();
        button->click();
        if (watch.isActive()) {
            watched();
            watch.stop();
        }
        const qint64 clickMs = clock.elapsed();

        QTextStream out(stdout);
        bool downloaded = false;
        const QTextDocument *doc = memo->document();
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            const QString line = block.text();
            if (line.isEmpty() && doc->blockCount() == 1)
                break;
            out << line << Qt::endl;
            downloaded = downloaded || line.endsWith(DownloadedSuffix);
        }
        QTextStream(stderr) << "download-driver: downloaded after " << downloadedMs
                            << " ms, click returned after " << clickMs
                            << " ms, longest event-loop pause "
                            << QString::number(double(longestPauseNs) / 1e6, 'f', 1) << " ms"
                            << Qt::endl;
        exitCode = downloaded ? 0 : 1;
        QApplication::quit();
    });
    appeared.start();
    app.exec();
    return exitCode;
}
