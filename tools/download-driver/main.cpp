// download-driver: runs the updater's window, clicks "1.1 Download Payroll" once
// and prints the activity log when the click handler has returned. The window
// takes its server from PAYROLL_UPDATE_HOST and saves the package in TMPDIR;
// a completed download goes on to the extraction by itself, as in the window.
// On standard error: milliseconds from the click to the "downloaded" line and
// to the handler's return. Exit code 0 only when the log has a line ending in
// " downloaded".
//   QT_QPA_PLATFORM=offscreen PAYROLL_UPDATE_HOST=127.0.0.1:PORT download-driver

#include "app/PayrollDownloaderForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextStream>
#include <QTimer>

namespace {

const QString DownloadedSuffix = QStringLiteral(" downloaded");

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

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
    // The log grows by whole lines; the newest one is checked as it arrives.
    QObject::connect(memo, &QPlainTextEdit::blockCountChanged, [&] {
        if (downloadedMs < 0 && clock.isValid() &&
            memo->document()->lastBlock().text().endsWith(DownloadedSuffix))
            downloadedMs = clock.elapsed();
    });

    int exitCode = 1;
    // Clicked once the event loop runs, as an operator would after the window appeared.
    QTimer::singleShot(0, [&] {
        if (!button->isEnabled()) {
            QTextStream(stderr) << "download-driver: " << button->text() << " is not enabled"
                                << Qt::endl;
            QApplication::exit(1);
            return;
        }
        clock.start();
        button->click();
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
                            << " ms, click returned after " << clickMs << " ms" << Qt::endl;
        exitCode = downloaded ? 0 : 1;
        QApplication::quit();
    });
    app.exec();
    return exitCode;
}
