#include "app/DriveComboBox.h"

#include "ScopedEnv.h"
#include "SystemHelpers.h"
#include "TempTree.h"
#include "TestableForm.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

const QString Name = QStringLiteral("PayrollSys.zip");

// A path as the search lists it.
QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

class StepsTest : public ::testing::Test
{
protected:
    // Gives null when no child has that name; callers dereference the result at once, so a renamed
    // widget crashes the test instead of failing it.
    QPushButton *button(const char *name) { return form.findChild<QPushButton *>(name); }

    // Splitting an empty text would give one empty string, so an empty log is turned into an empty
    // list by hand.
    QStringList LogLines()
    {
        const QString text = form.findChild<QPlainTextEdit *>("Memo1")->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    // Texts come in row order, so ElementsAre on the result also pins the order of the list.
    QStringList Listed()
    {
        QStringList lines;
        for (int i = 0; i < form.filelistbox->count(); ++i)
            lines << form.filelistbox->item(i)->text();
        return lines;
    }

    QListWidgetItem *Line(int index) { return form.filelistbox->item(index); }
    static bool Ticked(const QListWidgetItem *item) { return item->checkState() == Qt::Checked; }
    static bool Enabled(const QListWidgetItem *item)
    {
        return item->flags().testFlag(Qt::ItemIsEnabled);
    }
    /// A line whose copy was not replaced: its own colour and an icon, the reason as tooltip.
    static bool StandsOut(const QListWidgetItem *item)
    {
        return item->data(Qt::ForegroundRole).isValid() && !item->icon().isNull() &&
               !item->toolTip().isEmpty();
    }
    static QString Summary(int replaced, int upToDate, int failed)
    {
        return QStringLiteral("Replace done: %1 replaced, %2 up to date, %3 failed")
            .arg(replaced)
            .arg(upToDate)
            .arg(failed);
    }

    // Passing the list as parent appends the item and hands over its ownership. A new item is
    // enabled by default, so the line counts as still to do.
    void AddLine(const QString &path, bool ticked = true)
    {
        auto *item = new QListWidgetItem(path, form.filelistbox);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }

    // Makes the tree the drive that "2.2 Search" walks.
    void SelectDrive(const QString &dir)
    {
        auto *drives = form.findChild<TDriveComboBox *>("DriveComboBox1");
        drives->addItem(dir);
        // A failed ASSERT leaves only this helper; the calling test records the failure but
        // carries on.
        ASSERT_TRUE(drives->SetDrive(dir));
    }

    // A click on Abort that arrives while the next step pumps messages.
    void AbortDuringNextStep()
    {
        // The click is queued because click() does nothing on a disabled button, and Abort is
        // disabled outside a step. Posted before the step starts, it runs when the step first
        // processes events.
        QMetaObject::invokeMethod(
            &form, [this] { button("Abort")->click(); }, Qt::QueuedConnection);
    }

    // Unsetting all three makes the search log three bare "Excluding " lines whatever the machine
    // has set. These members and the tree stand before the form, so they exist before it is built
    // and outlive it.
    ScopedEnv windir{"windir", std::nullopt};
    ScopedEnv programs{"ProgramW6432", std::nullopt};
    ScopedEnv programs86{"ProgramFiles(x86)", std::nullopt};
    TempTree tree;
    TestableForm form;
};

// ---- 2.2 Search

TEST_F(StepsTest, SearchListsEveryCopyTicked)
{
    const QString atRoot = tree.File(Name);
    const QString below = tree.File(QStringLiteral("srv/payroll/PayrollSys.zip"));
    // The extracted file has the searched name and lies inside the searched tree, yet it must not
    // appear among the hits below.
    form.localsysfile = tree.File(QStringLiteral("tmp/PayrollSys.zip"), "extracted");
    form.show();
    SelectDrive(tree.Root());
    // A list line, a log line and the abort flag are left over on purpose: the expectations hold
    // only if the search clears all three first.
    AddLine(QStringLiteral("/stale/PayrollSys.zip"));
    form.findChild<QPlainTextEdit *>("Memo1")->appendPlainText(QStringLiteral("stale line"));
    form.fAborted = true;

    button("ButtonSearch")->click();
    // "done" marks a search that ran to its end; an aborted one logs only the exclusions.
    EXPECT_THAT(LogLines(), ElementsAre("Excluding ", "Excluding ", "Excluding ", "done"));
    EXPECT_THAT(Listed(), ElementsAre(Native(atRoot), Native(below)));
    for (int i = 0; i < form.filelistbox->count(); ++i)
        EXPECT_TRUE(Ticked(Line(i)) && Enabled(Line(i))) << i;
    EXPECT_FALSE(form.fAborted);
    EXPECT_TRUE(button("ButtonReplace")->isEnabled());
    EXPECT_FALSE(button("Abort")->isEnabled());
    // The label keeps the last pattern: that of the one directory two levels down.
    EXPECT_EQ(form.findChild<QLabel *>("LabelDir")->text(),
              Native(tree.Path(QStringLiteral("srv/payroll/"))) + Name);
}

TEST_F(StepsTest, SearchLogsTheExclusions)
{
    // The fixture has already built the form, so the value can show up in the log only if it is
    // read after construction. It is logged in upper case.
    ScopedEnv set("windir", QByteArray("/opt/Windows"));
    form.show();
    SelectDrive(tree.Root());
    button("ButtonSearch")->click();
    EXPECT_THAT(LogLines(),
                ElementsAre("Excluding /OPT/WINDOWS", "Excluding ", "Excluding ", "done"));
}

// payroll-update's working directory and the window's own working files hold no installed
// copy, wherever the environment put them: the window's search leaves them out.
TEST_F(StepsTest, SearchLeavesOutTheToolsOwnWorkingFiles)
{
    const QString installed = tree.File(QStringLiteral("srv/PayrollSys.zip"));
    const QString state = tree.Dir(QStringLiteral("state"));
    tree.File(QStringLiteral("state/PayrollSys.zip"), "payroll-update's extracted file");
    const QString temp = tree.Dir(QStringLiteral("temp"));
    QFile(temp).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner);
    tree.File(QStringLiteral("temp/PayrollSys.zip"), "the window's extracted file");
    ScopedEnv stateEnv(StateVariable, Native(state).toUtf8());
    ScopedEnv tempEnv(TempDirVariable, TempDirValue(temp));
    form.show();
    SelectDrive(tree.Root());
    button("ButtonSearch")->click();
    EXPECT_THAT(Listed(), ElementsAre(Native(installed)));
}

#ifndef Q_OS_WIN
// A place the search cannot reach is named, and the search says it is incomplete before its
// "done": here a directory deeper than the system's path limit.
TEST_F(StepsTest, SearchNamesWhatItCannotReach)
{
    const QString installed = tree.File(QStringLiteral("srv/PayrollSys.zip"));
    const QString deep = tree.Dir(QStringLiteral("deep"));
    // Made relative to a directory handle all the way down: no path reaches the bottom.
    int fd = open(QFile::encodeName(deep).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(250, 'd');
    for (int level = 0; level < 20; ++level) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    const struct Cleanup
    {
        QString dir;
        ~Cleanup() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir}); }
    } cleanup{deep};

    form.show();
    SelectDrive(tree.Root());
    button("ButtonSearch")->click();
    const QStringList log = LogLines();
    EXPECT_THAT(Listed(), ElementsAre(Native(installed)));
    ASSERT_GE(log.size(), 3);
    EXPECT_TRUE(log.at(log.size() - 3).startsWith(QStringLiteral("Cannot search ") + deep))
        << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(log.at(log.size() - 3).endsWith(QStringLiteral(": File name too long")));
    EXPECT_EQ(log.at(log.size() - 2),
              QStringLiteral("Search incomplete: 1 place could not be searched"));
    EXPECT_EQ(log.last(), QStringLiteral("done"));
}
#endif

TEST_F(StepsTest, ReplaceNeedsBothACopyAndAnExtractedFile)
{
    tree.File(QStringLiteral("srv/PayrollSys.zip"));
    form.show();
    SelectDrive(tree.Root());
    button("ButtonSearch")->click();
    EXPECT_EQ(form.filelistbox->count(), 1);
    EXPECT_FALSE(button("ButtonReplace")->isEnabled()); // nothing extracted yet

    // The other half of the condition: now there is an extracted file, but the searched tree holds
    // no copy.
    TempTree empty;
    form.localsysfile = tree.File(QStringLiteral("tmp/PayrollSys.zip"));
    SelectDrive(empty.Root());
    button("ButtonSearch")->click();
    EXPECT_EQ(form.filelistbox->count(), 0);
    EXPECT_FALSE(button("ButtonReplace")->isEnabled()); // nothing found
}

TEST_F(StepsTest, AbortedSearchKeepsItsHitsAndTheButtons)
{
    const QString atRoot = tree.File(Name);
    tree.File(QStringLiteral("sub/PayrollSys.zip"));
    form.localsysfile = tree.File(QStringLiteral("tmp/PayrollSys.zip"));
    form.show();
    SelectDrive(tree.Root());
    ASSERT_FALSE(button("ButtonReplace")->isEnabled());

    AbortDuringNextStep();
    button("ButtonSearch")->click();
    EXPECT_TRUE(form.fAborted);
    EXPECT_THAT(LogLines(),
                ElementsAre("Excluding ", "Excluding ", "Excluding ",
                            "Search aborted: 1 copy found so far; the list may be incomplete"));
    EXPECT_THAT(Listed(), ElementsAre(Native(atRoot)));
    EXPECT_FALSE(button("ButtonReplace")->isEnabled());
    EXPECT_FALSE(button("Abort")->isEnabled());
}

// After a complete search "2.3 Replace" is usable; an aborted one leaves it so, on a list
// that may be partial, and its last line says so.
TEST_F(StepsTest, AbortedSearchAfterACompleteOneSaysTheListIsPartial)
{
    tree.File(Name);
    tree.File(QStringLiteral("sub/PayrollSys.zip"));
    tree.File(QStringLiteral("sub/deeper/PayrollSys.zip"));
    form.localsysfile = tree.File(QStringLiteral("tmp/PayrollSys.zip"));
    form.show();
    SelectDrive(tree.Root());
    button("ButtonSearch")->click();
    ASSERT_EQ(form.filelistbox->count(), 3);
    ASSERT_TRUE(button("ButtonReplace")->isEnabled());

    AbortDuringNextStep();
    button("ButtonSearch")->click();
    EXPECT_EQ(LogLines().value(LogLines().size() - 1),
              QStringLiteral("Search aborted: 1 copy found so far; the list may be incomplete"));
    EXPECT_FALSE(LogLines().contains(QStringLiteral("done")));
    EXPECT_EQ(form.filelistbox->count(), 1);
    EXPECT_TRUE(button("ButtonReplace")->isEnabled());
    EXPECT_TRUE(button("ButtonSearch")->isEnabled());
    EXPECT_FALSE(button("Abort")->isEnabled());

    // Nothing found before the abort: the count is 0.
    TempTree empty;
    empty.File(QStringLiteral("sub/PayrollSys.zip"));
    SelectDrive(empty.Root());
    AbortDuringNextStep();
    button("ButtonSearch")->click();
    EXPECT_EQ(LogLines().value(LogLines().size() - 1),
              QStringLiteral("Search aborted: 0 copies found so far; the list may be incomplete"));
    EXPECT_TRUE(button("ButtonReplace")->isEnabled());
}

// ---- 2.3 Replace

class ReplaceTest : public StepsTest
{
protected:
    ReplaceTest()
    {
        a = tree.File(QStringLiteral("a/PayrollSys.zip"), "old a");
        b = tree.File(QStringLiteral("b/PayrollSys.zip"), "old b");
        form.localsysfile = tree.File(QStringLiteral("tmp/PayrollSys.zip"), "new");
        form.now = QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4));
        form.show();
        // No search has run to enable the button, and click() on a disabled button would do
        // nothing.
        button("ButtonReplace")->setEnabled(true);
    }

    // The log lines of one line replaced without trouble.
    QStringList Replaced(const QString &path,
                         const QString &suffix = QStringLiteral(".bak202135_974"))
    {
        // Reads localsysfile when called, so call it while the form still holds the source that
        // the step used. The path must be spelled as in the list line, because the log repeats
        // that text.
        return {QStringLiteral("Replacing ") + path,
                QStringLiteral("Renaming %1 to %1%2").arg(path, suffix),
                QStringLiteral("Copy %1 to %2").arg(form.localsysfile, path)};
    }

    QString a, b;
    // The clock set above, 5 March 2021 09:07:04, written without leading zeros: 2021 3 5, then 9
    // 7 4. Different moments can therefore share a name: 15 January and 5 November 2021 both begin
    // with 2021115.
    const QString backup = QStringLiteral(".bak202135_974");
};

TEST_F(ReplaceTest, ReplacesTickedFilesAndKeepsTheOldOnes)
{
    const QString dir = tree.Dir(QStringLiteral("c/PayrollSys.zip"));
    AddLine(a);
    AddLine(b, false);
    AddLine(tree.Path(QStringLiteral("gone/PayrollSys.zip")));
    AddLine(dir);
    form.fAborted = true; // left over from an earlier step: cleared at the start

    button("ButtonReplace")->click();
    EXPECT_THAT(LogLines(),
                ElementsAre(Replaced(a)[0], Replaced(a)[1], Replaced(a)[2], Summary(1, 0, 0)));
    EXPECT_EQ(TempTree::Read(a), QByteArray("new"));
    EXPECT_EQ(TempTree::Read(a + backup), QByteArray("old a"));
    EXPECT_EQ(TempTree::Read(b), QByteArray("old b"));
    EXPECT_FALSE(QFileInfo::exists(b + backup));
    EXPECT_TRUE(QFileInfo(dir).isDir());

    EXPECT_TRUE(Ticked(Line(0)));
    EXPECT_FALSE(Enabled(Line(0)));
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(Enabled(Line(i)) && !StandsOut(Line(i))) << i;
    EXPECT_EQ(form.filelistbox->currentRow(), 0);
    EXPECT_FALSE(button("Abort")->isEnabled());
    EXPECT_TRUE(button("ButtonReplace")->isEnabled()); // not re-evaluated
}

TEST_F(ReplaceTest, ASecondClickReplacesOnlyWhatIsLeft)
{
    // The first click finds b held by the running payroll system; the second, once it is
    // let go, replaces b and leaves a, already replaced, alone.
    const QString later = QStringLiteral(".bak202135_975");
    AddLine(a);
    AddLine(b);
    {
        const SystemHelpers::FileHeldLocked held(b);
        ASSERT_EQ(held.Error(), QString());
        button("ButtonReplace")->click();
    }
    const QStringList first = LogLines();
    ASSERT_EQ(first.size(), 6) << qPrintable(first.join(QLatin1Char('\n')));
    EXPECT_EQ(first[3], QStringLiteral("Replacing ") + b);
    EXPECT_TRUE(first[4].startsWith(QStringLiteral("Skipping %1: in use by ").arg(b)))
        << qPrintable(first[4]);
    EXPECT_EQ(first[5], Summary(1, 0, 1));
    EXPECT_EQ(TempTree::Read(b), QByteArray("old b"));
    ASSERT_FALSE(Enabled(Line(0)));
    ASSERT_TRUE(Enabled(Line(1)));
    EXPECT_FALSE(StandsOut(Line(0)));
    EXPECT_TRUE(StandsOut(Line(1)));
    EXPECT_TRUE(Line(1)->toolTip().startsWith(QStringLiteral("in use by ")))
        << qPrintable(Line(1)->toolTip());
    form.findChild<QPlainTextEdit *>("Memo1")->clear();
    form.now = form.now.addSecs(1);
    button("ButtonReplace")->click();

    const QStringList second = Replaced(b, later);
    EXPECT_THAT(LogLines(), ElementsAre(second[0], second[1], second[2], Summary(1, 0, 0)));
    const auto names = [](const QString &path) {
        return QFileInfo(path).dir().entryList(QDir::Files | QDir::Hidden, QDir::Name);
    };
    EXPECT_THAT(names(a), ElementsAre(Name, Name + backup));
    EXPECT_EQ(TempTree::Read(a), QByteArray("new"));
    EXPECT_EQ(TempTree::Read(a + backup), QByteArray("old a"));
    EXPECT_THAT(names(b), ElementsAre(Name, Name + later));
    EXPECT_EQ(TempTree::Read(b), QByteArray("new"));
    EXPECT_EQ(TempTree::Read(b + later), QByteArray("old b"));
    EXPECT_FALSE(Enabled(Line(0)));
    EXPECT_FALSE(Enabled(Line(1)));
    // Replaced now: the line no longer stands out.
    EXPECT_FALSE(StandsOut(Line(1)));
}

TEST_F(ReplaceTest, ACopyUpToDateIsLeftAloneAndItsLineIsDone)
{
    QFile::remove(a);
    tree.File(QStringLiteral("a/PayrollSys.zip"), "new");
    AddLine(a);
    AddLine(b);
    button("ButtonReplace")->click();
    EXPECT_THAT(LogLines(),
                ElementsAre(QStringLiteral("Replacing ") + a, a + QStringLiteral(" is up to date"),
                            Replaced(b)[0], Replaced(b)[1], Replaced(b)[2], Summary(1, 1, 0)));
    EXPECT_FALSE(QFileInfo::exists(a + backup));
    EXPECT_FALSE(Enabled(Line(0)));
    EXPECT_FALSE(Enabled(Line(1)));
}

TEST_F(ReplaceTest, ATakenBackupNameGetsANumber)
{
    // The same second twice, or a name shared by two moments: the older backup stays.
    tree.File(QStringLiteral("a/PayrollSys.zip") + backup, "older");
    AddLine(a);
    button("ButtonReplace")->click();
    EXPECT_THAT(LogLines(),
                ElementsAre(Replaced(a)[0], Replaced(a, backup + QStringLiteral("-2"))[1],
                            Replaced(a)[2], Summary(1, 0, 0)));
    EXPECT_EQ(TempTree::Read(a), QByteArray("new"));
    EXPECT_EQ(TempTree::Read(a + backup), QByteArray("older"));
    EXPECT_EQ(TempTree::Read(a + backup + QStringLiteral("-2")), QByteArray("old a"));
    EXPECT_FALSE(Enabled(Line(0)));
}

TEST_F(ReplaceTest, AFailedCopyLeavesTheOldCopyInPlace)
{
    // A source that is gone, and one that opens but cannot be read: the new copy is never
    // complete, so nothing is renamed and no staged file stays.
    const QString gone = tree.Path(QStringLiteral("tmp/deleted/PayrollSys.zip"));
    const QString unreadable = tree.Path(QStringLiteral("tmp/unreadable/PayrollSys.zip"));
    tree.Dir(QStringLiteral("tmp/unreadable"));
    const SystemHelpers::UnreadableFile unreadableFile(unreadable);
    ASSERT_EQ(unreadableFile.Error(), QString());
    const struct
    {
        QString source;
        QString error;
    } rows[] = {
        {gone, QStringLiteral("Cannot open file ") + gone},
        {unreadable, QStringLiteral("Cannot read file ") + unreadable + QStringLiteral(": ")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(qPrintable(row.source));
        form.findChild<QPlainTextEdit *>("Memo1")->clear();
        form.filelistbox->clear();
        form.localsysfile = row.source;
        AddLine(a);
        button("ButtonReplace")->click();

        const QStringList log = LogLines();
        ASSERT_EQ(log.size(), 3) << qPrintable(log.join(QLatin1Char('\n')));
        EXPECT_EQ(log[0], Replaced(a)[0]);
        EXPECT_TRUE(log[1].startsWith(QStringLiteral("Error ") + row.error)) << qPrintable(log[1]);
        EXPECT_TRUE(log[1].endsWith(QStringLiteral(" replacing ") + a)) << qPrintable(log[1]);
        EXPECT_EQ(log[2], Summary(0, 0, 1));
        EXPECT_EQ(TempTree::Read(a), QByteArray("old a"));
        EXPECT_THAT(QFileInfo(a).dir().entryList(QDir::Files | QDir::Hidden), ElementsAre(Name));
        EXPECT_TRUE(Enabled(Line(0)));
        // The line stands out, its tooltip the reason the log gave.
        EXPECT_TRUE(StandsOut(Line(0)));
        EXPECT_TRUE(Line(0)->toolTip().startsWith(row.error)) << qPrintable(Line(0)->toolTip());
        EXPECT_TRUE(log[1].contains(Line(0)->toolTip())) << qPrintable(Line(0)->toolTip());
    }
}

TEST_F(ReplaceTest, AFileGoneSinceTheSearchIsSkippedSilently)
{
    SelectDrive(tree.Root());
    button("ButtonSearch")->click();
    ASSERT_THAT(Listed(), UnorderedElementsAre(Native(a), Native(b)));
    QFile::remove(a);
    form.findChild<QPlainTextEdit *>("Memo1")->clear();

    button("ButtonReplace")->click();
    const QStringList replaced = Replaced(Native(b));
    EXPECT_THAT(LogLines(), ElementsAre(replaced[0], replaced[1], replaced[2], Summary(1, 0, 0)));
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_TRUE(Enabled(Line(Listed().indexOf(Native(a)))));
    EXPECT_FALSE(Enabled(Line(Listed().indexOf(Native(b)))));
}

TEST_F(ReplaceTest, AbortStopsBeforeTheNextLine)
{
    AddLine(a);
    AddLine(b);
    AbortDuringNextStep();
    button("ButtonReplace")->click();
    EXPECT_THAT(LogLines(), ElementsAre(Replaced(a)[0], Replaced(a)[1], Replaced(a)[2],
                                        QStringLiteral("Replace aborted: 1 of 2 copies replaced")));
    EXPECT_EQ(TempTree::Read(b), QByteArray("old b"));
    EXPECT_TRUE(Enabled(Line(1)));
    EXPECT_TRUE(form.fAborted);
    EXPECT_FALSE(button("Abort")->isEnabled());
}

} // namespace
