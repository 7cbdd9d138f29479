/*
 * Checks the main window through a form object built inside the test process, without downloading,
 * searching or replacing anything. Widgets are looked up by object name, so those names are part
 * of what is tested, together with the captions, geometry and tab order. Most tests share a
 * fixture that reads the five step buttons as one value; they set up form state, call a method or
 * click, then compare that value, the focus or a widget property. The drive selector tests depend
 * on the drives of the machine they run on, and the log test builds its own form.
 */
#include "app/DriveComboBox.h"
#include "app/PayrollDownloaderForm.h"
#include "update/Platform.h"

#include "TestableForm.h"
#include "version/Version.h"

#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

struct ButtonStates
{
    // The order matters: the expected values are written as bare braces in this order, so {true,
    // false, true, false, false} means download and search enabled, the rest disabled.
    bool download, extract, search, replace, abort;
    bool operator==(const ButtonStates &) const = default;
};

// GoogleTest picks this up when a comparison fails and prints named flags instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const ButtonStates &s)
{
    return os << "{download " << s.download << ", extract " << s.extract << ", search " << s.search
              << ", replace " << s.replace << ", abort " << s.abort << "}";
}

class MainWindowTest : public ::testing::Test
{
protected:
    // Callers use the result without a null check, so the name must be the object name of an
    // existing push button under the form.
    QPushButton *button(const char *name) { return form.findChild<QPushButton *>(name); }

    // isEnabled() also reports false when a parent widget is disabled, so this is what the user
    // could really click.
    ButtonStates states()
    {
        return {button("ButtonDownload")->isEnabled(), button("ButtonExtract")->isEnabled(),
                button("ButtonSearch")->isEnabled(), button("ButtonReplace")->isEnabled(),
                button("Abort")->isEnabled()};
    }

    // Gives all five buttons the same known state, so that a later comparison shows which ones a
    // call changed and which it left alone.
    void setAll(bool enabled)
    {
        for (const char *name :
             {"ButtonDownload", "ButtonExtract", "ButtonSearch", "ButtonReplace", "Abort"})
            button(name)->setEnabled(enabled);
    }

    // GoogleTest constructs the fixture anew for each test, so no button state, log or list
    // carries over between tests.
    TestableForm form;
};

TEST_F(MainWindowTest, StartState)
{
    form.show();
    EXPECT_EQ(states(), (ButtonStates{true, false, true, false, false}));
    // focusWidget() is asked of the form, not the application, so the answer does not depend on
    // the window being the active one.
    EXPECT_EQ(form.focusWidget(), button("ButtonDownload"));
    EXPECT_FALSE(form.fAborted);
    EXPECT_TRUE(form.findChild<QPlainTextEdit *>("Memo1")->toPlainText().isEmpty());
    EXPECT_EQ(form.findChild<QListWidget *>("filelistbox")->count(), 0);
    EXPECT_EQ(form.findChild<QProgressBar *>("ProgressBar1")->value(), 0);
}

TEST_F(MainWindowTest, UpdateButtonsTable)
{
    // Each row: code, the state before, whether the list has a line and an
    // extracted file exists, and the state after.
    struct Row
    {
        int code;
        bool before;
        bool listed, extracted;
        ButtonStates after;
    };
    // Read together, the rows give these rules. Code 11 sets download and search on and the rest
    // off, whatever came before. Code 12 turns extract on. Code 22 turns search on and, like 23,
    // sets replace to "listed and extracted". Any other code tried here changes only abort, and
    // abort ends up off in every row. Buttons not named keep their earlier state: code 12 from
    // all-off gives only extract, from all-on it gives everything but abort.
    static const Row rows[] = {
        {11, false, false, false, {true, false, true, false, false}},
        {11, true, true, true, {true, false, true, false, false}},
        {12, false, false, false, {false, true, false, false, false}},
        {12, true, false, false, {true, true, true, true, false}},
        {22, false, true, true, {false, false, true, true, false}},
        {22, false, true, false, {false, false, true, false, false}},
        {22, false, false, true, {false, false, true, false, false}},
        {22, true, false, false, {true, true, true, false, false}},
        {23, false, true, true, {false, false, false, true, false}},
        {23, true, false, true, {true, true, true, false, false}},
        {23, true, true, false, {true, true, true, false, false}},
        {0, true, true, true, {true, true, true, true, false}},
        {13, false, true, true, {false, false, false, false, false}},
        {-1, true, false, false, {true, true, true, true, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "code " << row.code << " before " << row.before << " listed " << row.listed
                     << " extracted " << row.extracted);
        // One form serves all rows, so the list, the extracted path and the buttons are all reset
        // before each call; otherwise a row would see what the previous one left.
        form.filelistbox->clear();
        if (row.listed)
            form.filelistbox->addItem(QStringLiteral("/srv/PayrollSys.zip"));
        // Only the path is set; the test creates no file there. A null string stands for nothing
        // extracted.
        form.localsysfile = row.extracted ? QStringLiteral("/tmp/PayrollSys.zip") : QString();
        setAll(row.before);
        form.UpdateButtons(row.code);
        EXPECT_EQ(states(), row.after);
    }
}

TEST_F(MainWindowTest, FocusFollowsTheStepThatBecameAvailable)
{
    form.show();
    form.UpdateButtons(12);
    EXPECT_EQ(form.focusWidget(), button("ButtonExtract"));
    // The list is still empty, so by the table above neither 22 nor 23 enables Replace, and the
    // focus has to stay where code 12 put it.
    form.UpdateButtons(22);
    form.UpdateButtons(23);
    EXPECT_EQ(form.focusWidget(), button("ButtonExtract"));
    // Code 11 disables Extract, which holds the focus at this point, so the focus must move back
    // to Download.
    form.UpdateButtons(11);
    EXPECT_EQ(form.focusWidget(), button("ButtonDownload"));
}

TEST_F(MainWindowTest, AbortOnlySetsTheFlag)
{
    form.show();
    const ButtonStates before = states();
    // click() does nothing on a disabled button, and Abort starts out disabled.
    button("Abort")->setEnabled(true);
    button("Abort")->click();
    EXPECT_TRUE(form.fAborted);
    // Abort is expected to be on only because the test enabled it; the click itself must leave all
    // five buttons as they were.
    EXPECT_EQ(states(),
              (ButtonStates{before.download, before.extract, before.search, before.replace, true}));
    EXPECT_TRUE(form.findChild<QPlainTextEdit *>("Memo1")->toPlainText().isEmpty());

    // Cleared first, so that the next check can pass only if the direct call sets the flag again.
    form.fAborted = false;
    form.AbortClick(); // also when called while the button is disabled
    EXPECT_TRUE(form.fAborted);
}

#ifdef Q_OS_WIN
TEST_F(MainWindowTest, DriveSelectorOffersLettersAndStartsOnC)
{
    auto *drives = form.findChild<TDriveComboBox *>("DriveComboBox1");
    ASSERT_NE(drives, nullptr);
    EXPECT_EQ(drives->Drive(), QStringLiteral("C"));
    for (int i = 0; i < drives->count(); ++i)
        EXPECT_EQ(drives->itemText(i).size(), 1) << qPrintable(drives->itemText(i));
    // A refused drive returns false and must leave the earlier selection in place.
    EXPECT_FALSE(drives->SetDrive(QStringLiteral("/no/such/mount")));
    EXPECT_EQ(drives->Drive(), QStringLiteral("C"));
    // A letter is a letter in either case, and a path names its drive.
    ASSERT_TRUE(drives->SetDrive(QStringLiteral("c")));
    EXPECT_EQ(drives->Drive(), QStringLiteral("C"));
    // C is already selected, so it is the true result that shows the path was accepted.
    ASSERT_TRUE(drives->SetDrive(QStringLiteral("C:\\Program Files")));
    EXPECT_EQ(drives->Drive(), QStringLiteral("C"));
}
#else
TEST_F(MainWindowTest, DriveSelectorStartsOnTheRootFilesystem)
{
    auto *drives = form.findChild<TDriveComboBox *>("DriveComboBox1");
    ASSERT_NE(drives, nullptr);
    EXPECT_EQ(drives->Drive(), QStringLiteral("/"));
    EXPECT_EQ(drives->itemText(0), QStringLiteral("/"));
    for (int i = 0; i < drives->count(); ++i) {
        // Matching the prefix also rules out mounts nested below, such as
        // /proc/sys/fs/binfmt_misc.
        EXPECT_FALSE(drives->itemText(i).startsWith(QLatin1String("/proc")));
        EXPECT_FALSE(drives->itemText(i).startsWith(QLatin1String("/sys")));
    }
    EXPECT_FALSE(drives->SetDrive(QStringLiteral("/no/such/mount")));
    EXPECT_EQ(drives->Drive(), QStringLiteral("/"));
}
#endif

TEST_F(MainWindowTest, DriveListIsReadAgainWhenItOpensAndKeepsTheChoice)
{
    auto *drives = form.findChild<TDriveComboBox *>("DriveComboBox1");
    ASSERT_NE(drives, nullptr);
    // The last entry differs from the starting one whenever the machine has more than one drive,
    // so falling back to the default would be noticed.
    const QString chosen = drives->itemText(drives->count() - 1);
    ASSERT_TRUE(drives->SetDrive(chosen));
    // A stale entry, as left by a drive that went away since the list was read.
    drives->addItem(QStringLiteral("/gone/since/start"));
    // Opening the popup is what triggers the new read; the stale entry added above must be gone
    // afterwards.
    drives->showPopup();
    drives->hidePopup();
    EXPECT_EQ(drives->Drive(), chosen);
    EXPECT_EQ(drives->findText(QStringLiteral("/gone/since/start")), -1);
    QStringList shown;
    for (int i = 0; i < drives->count(); ++i)
        shown << drives->itemText(i);
    // Compares whole lists, so the order and any duplicates count too.
    EXPECT_EQ(shown, Platform::MachineDrives());
}

TEST_F(MainWindowTest, ControlsAndCaptions)
{
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Brenvick Tallomere Payroll Updater"));
    EXPECT_FALSE(form.windowIcon().isNull());
    static const struct
    {
        const char *name;
        const char *text;
    } captions[] = {
        {"ButtonDownload", "1.1 Download Payroll"},
        {"ButtonExtract", "1.2 Extract"},
        {"ButtonSearch", "2.2 Search"},
        {"ButtonReplace", "2.3 Replace"},
        {"Abort", "Abort"},
    };
    for (const auto &c : captions)
        EXPECT_EQ(button(c.name)->text(), QString::fromLatin1(c.text)) << c.name;
    EXPECT_EQ(form.findChild<QLabel *>("LabelDownload")->text(), QStringLiteral("Download"));
    EXPECT_EQ(form.findChild<QLabel *>("LabelDir")->text(), QStringLiteral("Directory"));
    EXPECT_EQ(form.findChild<QLabel *>("Label1")->text(), QStringLiteral("2.1 Select Drive"));
    EXPECT_TRUE(form.findChild<QLabel *>("Label1")->font().bold());
    EXPECT_EQ(form.findChild<QGroupBox *>("GroupBox1")->title(),
              QStringLiteral("1. Download Update"));
    EXPECT_EQ(form.findChild<QGroupBox *>("GroupBox2")->title(),
              QStringLiteral("2. Replace Payrollsys file"));

    // The Abort glyph has its own picture for the disabled button.
    const QIcon glyph = button("Abort")->icon();
    ASSERT_FALSE(glyph.isNull());
    // Converted to images because QPixmap offers no comparison of its pixels.
    EXPECT_NE(glyph.pixmap(18, 18, QIcon::Normal).toImage(),
              glyph.pixmap(18, 18, QIcon::Disabled).toImage());
}

// The window's caption stays as it is; the version shows on an About line under Abort.
TEST_F(MainWindowTest, AboutLineNamesTheVersion)
{
    form.show();
    const auto *about = form.findChild<QLabel *>("LabelVersion");
    ASSERT_NE(about, nullptr);
    // The literals are joined by the compiler, so PAYROLL_VERSION has to be a string literal.
    EXPECT_EQ(about->text(), QStringLiteral("Payroll Updater " PAYROLL_VERSION));
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->parentWidget(), form.findChild<QWidget *>("Panel1"));
    // Geometry is relative to the parent, hence the parent check before it; 273 by 424 is the
    // panel's size in the docking test.
    EXPECT_TRUE(QRect(0, 0, 273, 424).contains(about->geometry())) << about->y();
    // bottom() is the last row inside the button: with y 336 and height 25 it is 360, so the label
    // must start at 361 or lower.
    EXPECT_GT(about->y(), button("Abort")->geometry().bottom());
}

TEST_F(MainWindowTest, DockingLayout)
{
    form.show();
    struct Row
    {
        const char *name;
        QRect geometry;
    };
    // The figures tile a client area of 927 by 551: panel 273 plus list 654 gives the width, and
    // list 424, log 110 and bar 17 give the height.
    static const Row atStart[] = {
        {"filelistbox", QRect(273, 0, 654, 424)},   {"ProgressBar1", QRect(0, 534, 927, 17)},
        {"Memo1", QRect(0, 424, 927, 110)},         {"Panel1", QRect(0, 0, 273, 424)},
        {"GroupBox1", QRect(1, 1, 271, 128)},       {"GroupBox2", QRect(1, 129, 271, 176)},
        {"ButtonDownload", QRect(16, 25, 145, 25)}, {"Abort", QRect(16, 336, 75, 25)},
    };
    for (const Row &row : atStart)
        EXPECT_EQ(form.findChild<QWidget *>(row.name)->geometry(), row.geometry) << row.name;

    // The list takes up what a larger window gives; log and bar stay at the bottom.
    form.resize(1000, 600);
    // Width 1000 - 273 = 727 and height 600 - 110 - 17 = 473; the log then starts at 473 and the
    // bar at 583.
    EXPECT_EQ(form.findChild<QWidget *>("filelistbox")->geometry(), QRect(273, 0, 727, 473));
    EXPECT_EQ(form.findChild<QWidget *>("Memo1")->geometry(), QRect(0, 473, 1000, 110));
    EXPECT_EQ(form.findChild<QWidget *>("ProgressBar1")->geometry(), QRect(0, 583, 1000, 17));
}

TEST_F(MainWindowTest, TabOrder)
{
    static const char *const chain[] = {"filelistbox",   "Memo1",          "ButtonDownload",
                                        "ButtonExtract", "DriveComboBox1", "ButtonSearch",
                                        "ButtonReplace", "Abort"};
    // Compares each name with its successor, so eight names give seven pairs. Only the focus
    // policy is looked at, so buttons that start out disabled still count as stops.
    for (size_t i = 0; i + 1 < std::size(chain); ++i) {
        QWidget *next = form.findChild<QWidget *>(chain[i])->nextInFocusChain();
        // Skip widgets that never take focus (group boxes, labels, the bar).
        while (next && next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->objectName(), QString::fromLatin1(chain[i + 1])) << chain[i];
    }
}

TEST(MainWindowLogTest, KeepsTheNewestLinesAndSaysHowManyWent)
{
    // A server flooding reply lines must not grow the log without end.
    TestableForm form;
    // Well past the limit: with at most LogMaxLines lines kept, the note included, it must report
    // at least 2 * LogMaxLines + 18 dropped lines.
    const int total = TestableForm::LogMaxLines * 3 + 17;
    for (int i = 0; i < total; ++i)
        form.Log(QStringLiteral("line %1").arg(i));
    const QStringList lines = form.LogLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_LE(lines.size(), TestableForm::LogMaxLines);
    EXPECT_EQ(lines.last(), QStringLiteral("line %1").arg(total - 1));
    // Nothing between the note and the newest line is missing.
    ASSERT_TRUE(lines.first().startsWith(QLatin1String("(")) &&
                lines.first().endsWith(QLatin1String(" older lines dropped from this log)")))
        << lines.first().toStdString();
    // Takes the number out of the note: "(37 older lines ..." loses its parenthesis and is cut at
    // the first space, giving 37.
    const int dropped = lines.first().mid(1).section(QLatin1Char(' '), 0, 0).toInt();
    // The 1 taken off is the note itself, which is not a logged line.
    EXPECT_EQ(dropped + lines.size() - 1, total);
    EXPECT_EQ(lines.at(1), QStringLiteral("line %1").arg(dropped));

    // A cleared log (a new search) starts counting again.
    form.ClearLog();
    form.Log(QStringLiteral("fresh"));
    // Neither the old lines nor the note may survive the clearing.
    EXPECT_EQ(form.LogLines(), QStringList{QStringLiteral("fresh")});
}

} // namespace
