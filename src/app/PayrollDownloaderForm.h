#pragma once

#include "update/ReplaceCopy.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <memory>

class QFile;
class QDateTime;
class QFrame;
class QGroupBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TCustomFtpCli;
class TDriveComboBox;
class TFtpClient;
class TUpdateLock;

/// The updater's one window: the numbered step buttons, the list of installed
/// copies, the activity log and the download's progress.
class TFormPayrollUpdate : public QWidget
{
    Q_OBJECT
public:
    explicit TFormPayrollUpdate(QWidget *parent = nullptr);
    ~TFormPayrollUpdate() override;

    // Handlers bound to the controls
    void ButtonDownloadClick();
    void ButtonExtractClick();
    void ButtonSearchClick();
    void ButtonReplaceClick();
    /// Sets the abort flag and does nothing else.
    void AbortClick();
    /// Runs while the window is built: selects the start drive.
    void FormCreate();
    /// Runs each time the window is shown: the first button state.
    void FormShow();

    // Handlers of the FTP client's events
    void FtpClientCommand(TCustomFtpCli *sender, QString &cmd);
    void FtpClientDisplay(TCustomFtpCli *sender, QString &msg);
    void FtpClientDisplayFile(TCustomFtpCli *sender, QString &msg);
    void FtpClientError(TCustomFtpCli *sender, QString &msg);
    void FtpClientProgress64(TCustomFtpCli *sender, qint64 count, bool &abort);
    void FtpClientSessionConnected(TCustomFtpCli *sender, uint16_t errCode);

protected:
    void showEvent(QShowEvent *event) override;

    /// Enables the step buttons for the step that has just become available
    /// (11, 12, 22 or 23); always disables Abort first.
    void UpdateButtons(int code);
    /// Appends one line at the end of the activity log.
    void Log(const QString &line);
    /// Lines the log keeps; beyond them the oldest LogDropLines go at once.
    static constexpr int LogMaxLines = 10000;
    static constexpr int LogDropLines = 1000;
    /// The download's bar and label are redrawn at most this often (ms): the
    /// count changes with every block, thousands of times a second.
    int LabelRedrawMs = 40;
    /// The download's progress handler handles messages at most this often (ms).
    static constexpr int ProgressPumpMs = 5;
    /// The log is redrawn at most this often (ms) while lines come in bursts.
    static constexpr int LogRedrawMs = 40;
    /// Lists every copy of `fileName` under `startDir`, breadth-first, ticked.
    void SearchDrive(const QString &startDir, const QString &fileName);
    /// The local date and time a backup name is made from.
    virtual QDateTime LocalTime() const;
    /// Shows the newest downloaded count on ProgressBar1 and LabelDownload.
    void ShowProgress();
    /// The line of a download stopped by Abort: kilobytes received, and of how many when
    /// the size is known (`expected` not negative).
    static QString AbortedDownloadLine(qint64 received, qint64 expected);
    /// A line the replace step works on: ticked, and not replaced since the search.
    static bool IsToReplace(const QListWidgetItem *item);
    /// Marks a list line with what the replace did to its copy: done lines are greyed,
    /// lines not replaced stand out with the reason as their tooltip.
    void ShowOutcome(QListWidgetItem *item, const TReplaceCopy::TResult &result);
    /// A download, search or replace starts: Abort is enabled.
    void BeginStep();
    /// A step ends: Abort stays enabled while another step still runs (a step
    /// clicked while another one pumps messages runs inside it).
    void EndStep();

    // State handed from one step to the next
    qint64 filesize = 0;   ///< package size the server reported; 0 = unknown
    QString localfilename; ///< downloaded package; empty until a download completed
    QString localsysfile;  ///< extracted payroll file; empty until an extraction succeeded
    bool fAborted = false; ///< set by Abort, cleared when a long step starts

    // Controls, named as in the window's description
    QListWidget *filelistbox = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QFrame *Panel1 = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QPushButton *ButtonDownload = nullptr;
    QLabel *LabelDownload = nullptr;
    QPushButton *ButtonExtract = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    QLabel *Label1 = nullptr;
    TDriveComboBox *DriveComboBox1 = nullptr;
    QPushButton *ButtonSearch = nullptr;
    QLabel *LabelDir = nullptr;
    QPushButton *ButtonReplace = nullptr;
    QPushButton *Abort = nullptr;
    /// The About line: the product and its version, under Abort.
    QLabel *LabelVersion = nullptr;
    /// The client of the download step, owned by the window.
    TFtpClient *FtpClient = nullptr;

private:
    void CreateControls();
    void CreateFtpClient();
    /// The extraction step: the payroll file from `package`, read from `opened` when given
    /// (the file the download has just written and checked), else from the file of that
    /// name; on success the next step's buttons.
    void ExtractPackage(const QString &package, const std::shared_ptr<QFile> &opened);
    /// Takes the machine-wide update lock unless the window holds it; empty when held,
    /// else the one line why not.
    QString TakeUpdateLock();
    /// Gives the lock back once neither a download nor a replace runs.
    void ReleaseUpdateLockWhenIdle();

    bool m_centred = false;
    /// Steps running, nested ones included.
    int m_runningSteps = 0;
    bool m_downloadRunning = false;
    /// The log said where the server setting came from (once a window).
    bool m_serverShown = false;
    /// The log said what caps the download rate (once a window).
    bool m_rateShown = false;
    bool m_replaceRunning = false;
    /// Places the last search could not search.
    int m_searchGaps = 0;
    /// One update at a time on the machine: held from a download until the replace that
    /// follows it has ended (or the download did not count).
    std::unique_ptr<TUpdateLock> m_updateLock;
    qint64 m_droppedLogLines = 0;
    /// When the log was last drawn, and whether a redraw of newer lines is due.
    QElapsedTimer m_logDrawn;
    bool m_logRedrawPending = false;
    /// What the progress handler showed last, so it redraws only on a change.
    int m_shownPercent = -1;
    qint64 m_shownKbytes = -1;
    /// The newest count, -1 before the first; shown again at the step's end.
    qint64 m_lastCount = -1;
    QElapsedTimer m_progressShown;
    /// When the progress handler last handled messages.
    QElapsedTimer m_pumped;
};
