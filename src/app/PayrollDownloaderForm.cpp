#include "app/PayrollDownloaderForm.h"

#include "app/DriveComboBox.h"
#include "files/UpdateLock.h"
#include "ftp/FtpCli.h"
#include "update/Platform.h"
#include "version/Version.h"

#include <QBitmap>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The Abort glyph holds two 18 x 18 images side by side: enabled, then disabled.
// Its bottom-left pixel gives the transparent colour.
QIcon AbortGlyph()
{
    const QImage strip(QStringLiteral(":/payroll/abort.bmp"));
    QIcon icon;
    if (strip.isNull())
        return icon;
    // Read from the whole strip before it is cut, because the second image has a bottom-left pixel
    // of its own. With a strip 36 wide and 18 high, side is 18 and image 1 starts at x = 18.
    const QRgb transparent = strip.pixel(0, strip.height() - 1);
    const int side = strip.height();
    const auto image = [&](int index) {
        QImage part =
            strip.copy(index * side, 0, side, side).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x)
                if (part.pixel(x, y) == transparent)
                    part.setPixel(x, y, qRgba(0, 0, 0, 0));
        return QPixmap::fromImage(part);
    };
    icon.addPixmap(image(0), QIcon::Normal);
    // A strip holding a single image gets no disabled pixmap of its own; Qt then derives the
    // greyed look from the normal one.
    if (strip.width() >= 2 * side)
        icon.addPixmap(image(1), QIcon::Disabled);
    return icon;
}

QIcon ProgramIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/payroll/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

QPushButton *MakeButton(QWidget *parent, const char *name, const QString &text, QRect geometry)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    return button;
}

QLabel *MakeLabel(QWidget *parent, const char *name, const QString &text, QPoint position)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->move(position);
    label->adjustSize();
    return label;
}

/// Keeps a progress bar still between changes of its value: some styles animate the bar
/// while it is part-way, repainting it many times a second whatever the download does (a
/// stalled or ended download would look as if it still ran). The bar is drawn when its
/// value changes.
class TStillProgress : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::StyleAnimationUpdate)
            return true;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

TFormPayrollUpdate::TFormPayrollUpdate(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FormPayrollUpdate"));
    setWindowTitle(QStringLiteral("Brenvick Tallomere Payroll Updater"));
    setWindowIcon(ProgramIcon());
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    // Set before CreateControls so that the child widgets inherit it; MakeLabel sizes each label
    // to its text at once and would otherwise measure with another font.
    setFont(font);
    CreateControls();
    CreateFtpClient();
    resize(927, 551);
    FormCreate();
}

TFormPayrollUpdate::~TFormPayrollUpdate() = default;

// The lock object is made on the first call and kept for later ones, so taking it again after a
// release reuses the same object.
QString TFormPayrollUpdate::TakeUpdateLock()
{
    if (!m_updateLock)
        m_updateLock = std::make_unique<TUpdateLock>(Platform::UpdateLockPath());
    return m_updateLock->Take();
}

// Whichever of the two steps ends last frees the lock, so a step has to clear its running flag
// before calling this. If a download ends while a replace still runs, the call does nothing.
void TFormPayrollUpdate::ReleaseUpdateLockWhenIdle()
{
    if (m_updateLock && !m_downloadRunning && !m_replaceRunning)
        m_updateLock->Release();
}

void TFormPayrollUpdate::CreateControls()
{
    // Left panel with the two step groups and Abort.
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    Panel1->setFixedWidth(273);

    GroupBox1 = new QGroupBox(QStringLiteral("1. Download Update"), Panel1);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(1, 1, 271, 128);
    ButtonDownload = MakeButton(GroupBox1, "ButtonDownload", QStringLiteral("1.1 Download Payroll"),
                                QRect(16, 25, 145, 25));
    LabelDownload =
        MakeLabel(GroupBox1, "LabelDownload", QStringLiteral("Download"), QPoint(16, 56));
    ButtonExtract = MakeButton(GroupBox1, "ButtonExtract", QStringLiteral("1.2 Extract"),
                               QRect(16, 75, 145, 25));

    GroupBox2 = new QGroupBox(QStringLiteral("2. Replace Payrollsys file"), Panel1);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(1, 129, 271, 176);
    Label1 = MakeLabel(GroupBox2, "Label1", QStringLiteral("2.1 Select Drive"), QPoint(16, 29));
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    Label1->adjustSize();
    DriveComboBox1 = new TDriveComboBox(GroupBox2);
    DriveComboBox1->setObjectName(QStringLiteral("DriveComboBox1"));
    DriveComboBox1->setGeometry(16, 48, 225, 19);
    ButtonSearch =
        MakeButton(GroupBox2, "ButtonSearch", QStringLiteral("2.2 Search"), QRect(16, 80, 75, 25));
    LabelDir = MakeLabel(GroupBox2, "LabelDir", QStringLiteral("Directory"), QPoint(16, 111));
    ButtonReplace = MakeButton(GroupBox2, "ButtonReplace", QStringLiteral("2.3 Replace"),
                               QRect(16, 148, 75, 25));

    Abort = MakeButton(Panel1, "Abort", QStringLiteral("Abort"), QRect(16, 336, 75, 25));
    Abort->setIcon(AbortGlyph());
    Abort->setIconSize(QSize(18, 18));
    LabelVersion = MakeLabel(Panel1, "LabelVersion",
                             QStringLiteral("Payroll Updater " PAYROLL_VERSION), QPoint(16, 400));

    // The list of installed copies fills what the panel, log and bar leave.
    filelistbox = new QListWidget(this);
    filelistbox->setObjectName(QStringLiteral("filelistbox"));
    filelistbox->setUniformItemSizes(true);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFixedHeight(110);
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFixedHeight(17);
    ProgressBar1->installEventFilter(new TStillProgress(ProgressBar1));

    // Docking: panel left and list as client area on top, then log, then bar at the bottom.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    top->addWidget(Panel1);
    top->addWidget(filelistbox, 1);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(top, 1);
    column->addWidget(Memo1);
    column->addWidget(ProgressBar1);

    setTabOrder(filelistbox, Memo1);
    setTabOrder(Memo1, ButtonDownload);
    setTabOrder(ButtonDownload, ButtonExtract);
    setTabOrder(ButtonExtract, DriveComboBox1);
    setTabOrder(DriveComboBox1, ButtonSearch);
    setTabOrder(ButtonSearch, ButtonReplace);
    setTabOrder(ButtonReplace, Abort);

    connect(ButtonDownload, &QPushButton::clicked, this, &TFormPayrollUpdate::ButtonDownloadClick);
    connect(ButtonExtract, &QPushButton::clicked, this, &TFormPayrollUpdate::ButtonExtractClick);
    connect(ButtonSearch, &QPushButton::clicked, this, &TFormPayrollUpdate::ButtonSearchClick);
    connect(ButtonReplace, &QPushButton::clicked, this, &TFormPayrollUpdate::ButtonReplaceClick);
    connect(Abort, &QPushButton::clicked, this, &TFormPayrollUpdate::AbortClick);
}

void TFormPayrollUpdate::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored. Going on would put the buttons back to their starting state in the middle of the
    // work.
    if (event->spontaneous())
        return;
    // Done on the first show alone, so a window the user has moved stays put when it is hidden and
    // shown again.
    if (!m_centred && isWindow()) {
        m_centred = true;
        if (const QScreen *screen = this->screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    FormShow();
}

void TFormPayrollUpdate::FormCreate()
{
    DriveComboBox1->SetDrive(Platform::DefaultDrive());
}

void TFormPayrollUpdate::FormShow()
{
    UpdateButtons(11);
}

void TFormPayrollUpdate::AbortClick()
{
    // Set before the client is stopped, so code that resumes because of the stop already finds the
    // flag true. When the client is in ftpReady there is no request to interrupt and the flag
    // alone has to end the work.
    fAborted = true;
    // A download waiting on the server (a stalled transfer, a reply that does
    // not come) stops now, not at its next block or its time-out.
    if (m_downloadRunning && FtpClient->State() != ftpReady)
        FtpClient->AbortAsync();
}

// Pairs with EndStep. Steps are counted rather than flagged: with two begun and one ended the
// count is 1, and Abort stays enabled for the other.
void TFormPayrollUpdate::BeginStep()
{
    ++m_runningSteps;
    Abort->setEnabled(true);
}

void TFormPayrollUpdate::EndStep()
{
    // An unmatched call leaves the count at 0; a negative count would keep Abort disabled through
    // the next step.
    if (m_runningSteps > 0)
        --m_runningSteps;
    Abort->setEnabled(m_runningSteps > 0);
}

void TFormPayrollUpdate::Log(const QString &line)
{
    // The log keeps the newest lines: a server that floods replies must not
    // fill the memory. The oldest go a batch at a time, and the first line
    // says how many went.
    QTextDocument *doc = Memo1->document();
    if (doc->isEmpty())
        m_droppedLogLines = 0;
    if (doc->blockCount() >= LogMaxLines) {
        QTextCursor cursor(doc);
        cursor.movePosition(QTextCursor::Start);
        const int blocks = LogDropLines + (m_droppedLogLines > 0 ? 1 : 0);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, blocks);
        cursor.removeSelectedText();
        m_droppedLogLines += LogDropLines;
        cursor.insertText(
            QStringLiteral("(%1 older lines dropped from this log)").arg(m_droppedLogLines));
        cursor.insertBlock();
    }
    Memo1->appendPlainText(line);
    // The lines of a burst (a server's replies while a step waits on them) are drawn
    // together: at once after a quiet spell, then at most every LogRedrawMs.
    if (m_logRedrawPending)
        return;
    if (!m_logDrawn.isValid() || m_logDrawn.elapsed() >= LogRedrawMs) {
        m_logDrawn.start();
        return;
    }
    m_logRedrawPending = true;
    Memo1->setUpdatesEnabled(false);
    QTimer::singleShot(LogRedrawMs, this, [this] {
        m_logRedrawPending = false;
        m_logDrawn.start();
        Memo1->setUpdatesEnabled(true);
    });
}

// The code is the number in a button's caption without its dot: 12 stands for "1.2 Extract". Code
// 11 sets all four step buttons; the others change just the ones they name and leave the rest as
// they were. An unknown code merely disables Abort.
void TFormPayrollUpdate::UpdateButtons(int code)
{
    Abort->setEnabled(false);
    // Replacing needs both a listed copy to overwrite and a local file to put there, so codes 22
    // and 23 may also disable the button.
    const bool canReplace = filelistbox->count() > 0 && !localsysfile.isEmpty();
    switch (code) {
    case 11:
        ButtonDownload->setEnabled(true);
        ButtonExtract->setEnabled(false);
        ButtonSearch->setEnabled(true);
        ButtonReplace->setEnabled(false);
        ButtonDownload->setFocus();
        break;
    case 12:
        ButtonExtract->setEnabled(true);
        // Must follow setEnabled, as a disabled widget does not take the focus.
        ButtonExtract->setFocus();
        break;
    case 22:
        ButtonSearch->setEnabled(true);
        ButtonReplace->setEnabled(canReplace);
        break;
    case 23:
        ButtonReplace->setEnabled(canReplace);
        break;
    default:
        break;
    }
}
