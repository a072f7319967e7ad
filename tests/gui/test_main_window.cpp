// The main window at start-up: form, menus, actions, blur-size presets,
// window chrome, about boxes and the options stored between runs.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QRegularExpression>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <memory>

#include "app/image_view.h"
#include "app/lucento_main.h"

namespace {

// Menu items as "text|shortcut", separators as "-", submenus as "title>".
QStringList describe(const QList<QAction*>& actions)
{
    QStringList items;
    for (const QAction* action : actions) {
        // The separator test comes first, so a separator gives "-" whatever its text. A submenu
        // gives only its title, without a shortcut: "&Quality>". A plain item always carries the
        // bar, so "&About" without a shortcut becomes "&About|", and Open with one becomes
        // "&Open...|Ctrl+O".
        if (action->isSeparator())
            items << QStringLiteral("-");
        else if (action->menu())
            items << action->text() + QLatin1Char('>');
        else
            items << action->text() + QLatin1Char('|') +
                         action->shortcut().toString(QKeySequence::PortableText);
    }
    return items;
}

// Finds only actions parented directly to the window; an action of the same name deeper in the
// widget tree is not returned. The result is null when nothing matches, and most callers
// dereference it at once, so a renamed action crashes those tests. actionTable checks the pointer
// and reports the name.
QAction* findAction(const QWidget& window, const QString& name)
{
    return window.findChild<QAction*>(name, Qt::FindDirectChildrenOnly);
}

// The option values as the next start would read them.
QVariant storedOption(const QString& key)
{
    // Each call opens a fresh QSettings under the same organisation and application names that
    // storeOptions uses. A missing key comes back as an invalid QVariant, which
    // firstExitStoresDefaults relies on to tell "not written" from a stored 0.
    QSettings settings(QStringLiteral("TIVM"), QStringLiteral("Lucento"));
    return settings.value(QStringLiteral("option/") + key);
}

void storeOptions(const QVariantMap& options)
{
    // Call this before the window is constructed, because the tests expect the restored state
    // right after construction. Keys not in the map are left alone, so a row that stores only
    // "quality" leaves the other options unset after the clearing in init().
    QSettings settings(QStringLiteral("TIVM"), QStringLiteral("Lucento"));
    // The group supplies the same "option/" prefix that storedOption spells out in its key; the
    // two have to stay in step.
    settings.beginGroup(QStringLiteral("option"));
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    // Pushes the values out now, so the window's own QSettings finds them.
    settings.sync();
}

// Closes the next modal box and records its title and text.
struct BoxReader {
    // Both strings keep their last values when no box is found. With one reader used for two boxes
    // in a row, a second box that fails to open shows up as the first box's title.
    QString title;
    QString text;
    // Must be called before the action that opens the box. The trigger does not return while the
    // box is open, so the zero timer has to fire inside the box's own event loop. One call serves
    // one box, and the lambda holds a bare pointer to the reader, which therefore has to outlive
    // the timer.
    void arm()
    {
        QTimer::singleShot(0, [this] {
            // The cast gives null both when no modal widget is open and when the open one is not a
            // QMessageBox. Nothing is recorded or closed then.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Title and text are copied before accept(), which ends the box and lets the waiting
            // trigger return.
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
    }
};

}  // namespace

// Qt Test finds the private slots by reflection and runs them in declaration order. initTestCase
// runs once at the start, init runs before each test function and again before each data row, and
// a slot ending in _data fills the table for the test of the same name. Each test builds its own
// LucentoMain, so windows share nothing but the stored options.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void firstStart();
    void firstExitStoresDefaults();
    void restoreOptions_data();
    void restoreOptions();
    void storeOptionsOnExit_data();
    void storeOptionsOnExit();
    void presetsLockAndUnlock_data();
    void presetsLockAndUnlock();
    void spinBoxRange();
    void formWidgets();
    void actionTable_data();
    void actionTable();
    void menus_data();
    void menus();
    void menuBarsAndTitleButtons();
    void toolBarItems();
    void readyStateActions();
    void qualityFollowsMenu();
    void toolBarFollowsOption();
    void dragMaximiseFromMenuBar();
    void roundedFramelessWindow();
    void styleSheetRules();
    void aboutBoxes();
    void ctrlQClosesTheWindow();

private:
    // A member rather than a local, so that the directory exists for the whole run; its destructor
    // removes it together with the settings files.
    QTemporaryDir m_settingsDir;
};

void TestMainWindow::initTestCase()
{
    // A failure here in initTestCase keeps the other tests from running, so no window is made when
    // the temporary directory could not be created.
    QVERIFY(m_settingsDir.isValid());
    // Keep the user's own options out of the way.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        // setPath affects only QSettings objects created afterwards, so it has to come before
        // init() makes the first one. User and system scope get separate folders because a read
        // falls back from the user's value to the system one.
        QSettings::setPath(format, QSettings::UserScope, m_settingsDir.path() + "/user");
        QSettings::setPath(format, QSettings::SystemScope, m_settingsDir.path() + "/system");
    }
}

void TestMainWindow::init()
{
    // A window writes its options when it is destroyed, so every test leaves values behind.
    // Clearing before each test and each row makes the results independent of their order; a test
    // that needs stored values calls storeOptions afterwards.
    QSettings settings(QStringLiteral("TIVM"), QStringLiteral("Lucento"));
    settings.clear();
    settings.sync();
}

void TestMainWindow::firstStart()
{
    LucentoMain window;
    auto* combo = window.findChild<QComboBox*>("blurSizeComboBox");
    auto* height = window.findChild<QSpinBox*>("heightSpinBox");
    auto* width = window.findChild<QSpinBox*>("widthSpinBox");
    // With nothing stored the blur size reads as 0. The combo box starts at index 1, so moving to
    // 0 is a real change and applies the Small preset: 19 x 19 with both boxes locked.
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(combo->currentText(), QStringLiteral("Small"));
    QCOMPARE(height->value(), 19);
    QCOMPARE(width->value(), 19);
    QVERIFY(!height->isEnabled());
    QVERIFY(!width->isEnabled());
    QVERIFY(window.findChild<QCheckBox*>("ringCheckBox")->isChecked());
    QVERIFY(!window.findChild<QCheckBox*>("noiseCheckBox")->isChecked());
    QVERIFY(findAction(window, "actionAutoCompute")->isChecked());
    QVERIFY(!findAction(window, "actionCpu")->isChecked());
    QVERIFY(!findAction(window, "actionGpu")->isChecked());
    QVERIFY(findAction(window, "actionLow")->isChecked());
    // quality() is one more than the stored number: Low is stored as 0 and reported as 1.
    QCOMPARE(window.quality(), 1);
    QVERIFY(findAction(window, "actionPopWizard")->isChecked());
    QVERIFY(findAction(window, "actionShowToolbar")->isChecked());
    // isHidden() is used because the window is not shown here. isVisible() would be false for each
    // child of an unshown window, whatever the option says.
    QVERIFY(!window.findChild<QToolBar*>("toolBar")->isHidden());
    QCOMPARE(window.state(), Ready);
    QCOMPARE(window.findChild<QStatusBar*>("statusBar")->currentMessage(),
             QStringLiteral("Ready."));
    QVERIFY(window.filePath().isEmpty());
}

void TestMainWindow::firstExitStoresDefaults()
{
    { LucentoMain window; }
    // The window above lived only for its own block, so its destructor has already run. Neither
    // show() nor close() was called, which means destruction alone has to write the options.
    QCOMPARE(storedOption("popWizard").toBool(), true);
    QCOMPARE(storedOption("showToolbar").toBool(), true);
    QCOMPARE(storedOption("processor").toInt(), 0);
    QCOMPARE(storedOption("quality").toInt(), 0);
    QCOMPARE(storedOption("blurSize").toInt(), 0);
    // The sizes are written only when Custom is chosen. isValid() is needed here because toInt()
    // would give 0 for a missing key as well as for a stored 0.
    QVERIFY(!storedOption("blurHeight").isValid());
    QVERIFY(!storedOption("blurWidth").isValid());
    QCOMPARE(storedOption("dering").toBool(), true);
    QCOMPARE(storedOption("denoise").toBool(), false);
}

void TestMainWindow::restoreOptions_data()
{
    // "stored" is written before the window starts and the other columns are what the window must
    // then show. The quality column holds the value of quality(), 1 to 3, not the stored 0 to 2.
    // The streamed types must match the column types exactly.
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("editable");
    QTest::addColumn<QString>("processor");
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("popWizard");
    QTest::addColumn<bool>("toolBar");
    QTest::addColumn<bool>("dering");
    QTest::addColumn<bool>("denoise");

    // blurSize 1 equals the start-up index, so changeBlurSize does not run:
    // the panel keeps its start-up 33 x 33, and a stored custom size is ignored.
    QTest::newRow("medium, same index as start-up")
        << QVariantMap{{"blurSize", 1}, {"blurHeight", 25}, {"blurWidth", 41}} << 1 << 33 << 33
        << false << "actionAutoCompute" << 1 << true << true << true << false;
    // Index 2 differs from the start-up index 1, so the Large preset runs and sets 51 x 51. The
    // stored 25 x 41 matters only with Custom.
    QTest::newRow("large with a stored custom size")
        << QVariantMap{{"blurSize", 2}, {"blurHeight", 25}, {"blurWidth", 41}} << 2 << 51 << 51
        << false << "actionAutoCompute" << 1 << true << true << true << false;
    // Custom is the one restored choice that uses the stored sizes, height first, and that unlocks
    // the boxes.
    QTest::newRow("custom 25 x 41")
        << QVariantMap{{"blurSize", 3}, {"blurHeight", 25}, {"blurWidth", 41}} << 3 << 25 << 41
        << true << "actionAutoCompute" << 1 << true << true << true << false;
    // A missing size falls back to 19 for each box, not to the start-up 33.
    QTest::newRow("custom without sizes")
        << QVariantMap{{"blurSize", 3}} << 3 << 19 << 19 << true << "actionAutoCompute" << 1
        << true << true << true << false;
    // The boxes' own range does the limiting: 500 comes down to 121 and 1 goes up to 3, each box
    // on its own.
    QTest::newRow("custom out of range is kept in 3..121")
        << QVariantMap{{"blurSize", 3}, {"blurHeight", 500}, {"blurWidth", 1}} << 3 << 121 << 3
        << true << "actionAutoCompute" << 1 << true << true << true << false;
    // The combo box has no item 7, so its index becomes -1, and no preset or Custom handling
    // touches the sizes: 33 x 33 stays and the boxes remain locked.
    QTest::newRow("blur size outside 0..3 leaves the start-up panel")
        << QVariantMap{{"blurSize", 7}} << -1 << 33 << 33 << false << "actionAutoCompute" << 1
        << true << true << true << false;
    // No blur size is stored in this row or the next ones about other options, so they all expect
    // index 0 and the Small size 19 x 19.
    QTest::newRow("processor cpu") << QVariantMap{{"processor", 1}} << 0 << 19 << 19 << false
                                   << "actionCpu" << 1 << true << true << true << false;
    QTest::newRow("processor gpu") << QVariantMap{{"processor", 2}} << 0 << 19 << 19 << false
                                   << "actionGpu" << 1 << true << true << true << false;
    // A number with no matching action ends at Auto, just as a stored 0 does.
    QTest::newRow("processor unknown") << QVariantMap{{"processor", 9}} << 0 << 19 << 19 << false
                                       << "actionAutoCompute" << 1 << true << true << true
                                       << false;
    // Stored 1 is Medium, which quality() reports as 2.
    QTest::newRow("quality medium") << QVariantMap{{"quality", 1}} << 0 << 19 << 19 << false
                                    << "actionAutoCompute" << 2 << true << true << true << false;
    // Stored 2 is High, and the next run uses quality 3.
    QTest::newRow("quality high") << QVariantMap{{"quality", 2}} << 0 << 19 << 19 << false
                                  << "actionAutoCompute" << 3 << true << true << true << false;
    // A negative number is treated like a missing one and ends at Low, quality 1.
    QTest::newRow("quality unknown") << QVariantMap{{"quality", -4}} << 0 << 19 << 19 << false
                                     << "actionAutoCompute" << 1 << true << true << true << false;
    QTest::newRow("wizard and tool bar off")
        << QVariantMap{{"popWizard", false}, {"showToolbar", false}} << 0 << 19 << 19 << false
        << "actionAutoCompute" << 1 << false << false << true << false;
    QTest::newRow("noise on, ringing off")
        << QVariantMap{{"dering", false}, {"denoise", true}} << 0 << 19 << 19 << false
        << "actionAutoCompute" << 1 << true << true << false << true;
    // QVariant turns text that is not a number into 0, so "big", "best" and "fast" lead to Small,
    // Low and Auto, the same as a first start.
    QTest::newRow("unreadable numbers fall back to 0")
        << QVariantMap{{"blurSize", "big"}, {"quality", "best"}, {"processor", "fast"}} << 0
        << 19 << 19 << false << "actionAutoCompute" << 1 << true << true << true << false;
}

void TestMainWindow::restoreOptions()
{
    QFETCH(QVariantMap, stored);
    QFETCH(int, index);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, editable);
    QFETCH(QString, processor);
    QFETCH(int, quality);
    QFETCH(bool, popWizard);
    QFETCH(bool, toolBar);
    QFETCH(bool, dering);
    QFETCH(bool, denoise);

    // The options are read during construction, so storing them after the next line would have no
    // effect on this window.
    storeOptions(stored);
    LucentoMain window;

    QCOMPARE(window.findChild<QComboBox*>("blurSizeComboBox")->currentIndex(), index);
    auto* heightBox = window.findChild<QSpinBox*>("heightSpinBox");
    auto* widthBox = window.findChild<QSpinBox*>("widthSpinBox");
    QCOMPARE(heightBox->value(), height);
    QCOMPARE(widthBox->value(), width);
    QCOMPARE(heightBox->isEnabled(), editable);
    QCOMPARE(widthBox->isEnabled(), editable);
    // All three actions are checked against the one expected name, which proves both that the
    // right one is checked and that the other two are not.
    for (const char* name : {"actionAutoCompute", "actionCpu", "actionGpu"})
        QCOMPARE(findAction(window, name)->isChecked(), processor == QLatin1String(name));
    QCOMPARE(window.quality(), quality);
    QCOMPARE(findAction(window, "actionLow")->isChecked(), quality == 1);
    QCOMPARE(findAction(window, "actionMedium")->isChecked(), quality == 2);
    QCOMPARE(findAction(window, "actionHigh")->isChecked(), quality == 3);
    QCOMPARE(findAction(window, "actionPopWizard")->isChecked(), popWizard);
    QCOMPARE(findAction(window, "actionShowToolbar")->isChecked(), toolBar);
    QCOMPARE(window.findChild<QToolBar*>("toolBar")->isHidden(), !toolBar);
    QCOMPARE(window.findChild<QCheckBox*>("ringCheckBox")->isChecked(), dering);
    QCOMPARE(window.findChild<QCheckBox*>("noiseCheckBox")->isChecked(), denoise);
}

void TestMainWindow::storeOptionsOnExit_data()
{
    // A typed height of 0 means that the row types nothing. The last four columns are the stored
    // numbers, so quality here runs from 0 to 2, one below what quality() returns.
    QTest::addColumn<int>("chosenIndex");
    QTest::addColumn<int>("typedHeight");
    QTest::addColumn<int>("typedWidth");
    QTest::addColumn<QString>("processorAction");
    QTest::addColumn<QString>("qualityAction");
    QTest::addColumn<int>("storedProcessor");
    QTest::addColumn<int>("storedQuality");
    QTest::addColumn<int>("storedHeight");
    QTest::addColumn<int>("storedWidth");

    // Before each row the store holds Custom 25 x 41; a preset leaves it there.
    QTest::newRow("small preset") << 0 << 0 << 0 << "actionCpu" << "actionMedium" << 1 << 1
                                  << 25 << 41;
    QTest::newRow("large preset") << 2 << 0 << 0 << "actionGpu" << "actionHigh" << 2 << 2 << 25
                                  << 41;
    // 10 is even and must still be stored as typed. The processor and quality actions of this row
    // are those already checked at start-up; triggering them leaves them checked because their
    // groups are exclusive.
    QTest::newRow("custom typed 7 x 10") << 3 << 7 << 10 << "actionAutoCompute" << "actionLow"
                                         << 0 << 0 << 7 << 10;
    // The window already stands at Custom after the restore, so choosing index 3 again changes
    // nothing. The restored 25 x 41 stays in the boxes and is written back.
    QTest::newRow("custom kept as restored") << 3 << 0 << 0 << "actionGpu" << "actionLow" << 2
                                             << 0 << 25 << 41;
}

void TestMainWindow::storeOptionsOnExit()
{
    QFETCH(int, chosenIndex);
    QFETCH(int, typedHeight);
    QFETCH(int, typedWidth);
    QFETCH(QString, processorAction);
    QFETCH(QString, qualityAction);
    QFETCH(int, storedProcessor);
    QFETCH(int, storedQuality);
    QFETCH(int, storedHeight);
    QFETCH(int, storedWidth);

    storeOptions({{"blurSize", 3}, {"blurHeight", 25}, {"blurWidth", 41}});
    {
        // The inner block ends the window's life before the comparisons below. Without it the
        // store would still hold the values from before the run.
        LucentoMain window;
        window.findChild<QComboBox*>("blurSizeComboBox")->setCurrentIndex(chosenIndex);
        // The sizes are typed after the index is chosen, because choosing a preset overwrites both
        // boxes. The height alone decides for both, so a row has to give either two sizes or none.
        if (typedHeight > 0) {
            window.findChild<QSpinBox*>("heightSpinBox")->setValue(typedHeight);
            window.findChild<QSpinBox*>("widthSpinBox")->setValue(typedWidth);
        }
        findAction(window, processorAction)->trigger();
        findAction(window, qualityAction)->trigger();
        // These three options were not stored, so they start as wizard on, noise off and ringing
        // on. One trigger or click flips each, and the expected values below are the opposites.
        findAction(window, "actionPopWizard")->trigger();
        window.findChild<QCheckBox*>("noiseCheckBox")->click();
        window.findChild<QCheckBox*>("ringCheckBox")->click();
    }
    QCOMPARE(storedOption("blurSize").toInt(), chosenIndex);
    QCOMPARE(storedOption("blurHeight").toInt(), storedHeight);
    QCOMPARE(storedOption("blurWidth").toInt(), storedWidth);
    QCOMPARE(storedOption("processor").toInt(), storedProcessor);
    QCOMPARE(storedOption("quality").toInt(), storedQuality);
    QCOMPARE(storedOption("popWizard").toBool(), false);
    QCOMPARE(storedOption("denoise").toBool(), true);
    QCOMPARE(storedOption("dering").toBool(), false);
}

void TestMainWindow::presetsLockAndUnlock_data()
{
    QTest::addColumn<QList<int>>("choices");  // after Custom with 27 x 45 typed in
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("editable");

    // With no further choices the typed 27 x 45 must survive; this is the base case for the rows
    // below.
    QTest::newRow("Custom keeps the typed size") << QList<int>{} << 27 << 45 << true;
    QTest::newRow("Small") << QList<int>{0} << 19 << 19 << false;
    QTest::newRow("Medium") << QList<int>{1} << 33 << 33 << false;
    QTest::newRow("Large") << QList<int>{2} << 51 << 51 << false;
    // Going back to Custom only unlocks the boxes. Large has replaced 27 x 45 by 51 x 51, and the
    // typed size is not remembered.
    QTest::newRow("Custom after Large keeps 51") << QList<int>{2, 3} << 51 << 51 << true;
}

void TestMainWindow::presetsLockAndUnlock()
{
    QFETCH(QList<int>, choices);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, editable);

    LucentoMain window;
    auto* combo = window.findChild<QComboBox*>("blurSizeComboBox");
    auto* heightBox = window.findChild<QSpinBox*>("heightSpinBox");
    auto* widthBox = window.findChild<QSpinBox*>("widthSpinBox");

    // Index 3 has to come before the typing: the window starts at Small with locked boxes, and
    // this change unlocks them.
    combo->setCurrentIndex(3);
    QVERIFY(heightBox->isEnabled() && widthBox->isEnabled());
    heightBox->setValue(27);
    widthBox->setValue(45);
    // The choices are applied in order, each through the combo box's change signal. For {2, 3} the
    // first sets 51 x 51 and locks, the second unlocks and keeps the size.
    for (int index : choices)
        combo->setCurrentIndex(index);

    QCOMPARE(heightBox->value(), height);
    QCOMPARE(widthBox->value(), width);
    QCOMPARE(heightBox->isEnabled(), editable);
    QCOMPARE(widthBox->isEnabled(), editable);
}

void TestMainWindow::spinBoxRange()
{
    LucentoMain window;
    for (const char* name : {"heightSpinBox", "widthSpinBox"}) {
        auto* box = window.findChild<QSpinBox*>(name);
        QCOMPARE(box->minimum(), 3);
        QCOMPARE(box->maximum(), 121);
        // A step of 2 keeps an odd size odd, as in 19 to 21 below. Both limits, 3 and 121, are odd
        // too, so stepping from one of them never gives an even size. Only stepping works this
        // way.
        QCOMPARE(box->singleStep(), 2);
        QCOMPARE(box->suffix(), QStringLiteral(" px"));
        QCOMPARE(box->font().pointSize(), 7);
        box->setValue(19);
        box->stepUp();
        QCOMPARE(box->value(), 21);
        box->setValue(20);  // typed values need not be odd
        QCOMPARE(box->value(), 20);
        // A value below the range is moved to the minimum, not rejected, so 0 gives 3 and not the
        // earlier 20.
        box->setValue(0);
        QCOMPARE(box->value(), 3);
    }
}

void TestMainWindow::formWidgets()
{
    LucentoMain window;
    QCOMPARE(window.objectName(), QStringLiteral("LucentoMainClass"));
    QCOMPARE(window.windowTitle(), QStringLiteral("LucentoMain"));
    QCOMPARE(window.size(), QSize(1059, 720));
    auto* combo = window.findChild<QComboBox*>("blurSizeComboBox");
    // Auto comes after the design's four, so their stored indices keep meaning.
    QCOMPARE(combo->count(), 5);
    // The position in this list is the number stored as "blurSize", so the order matters as much
    // as the words. Reordering would change what a stored 3 means on the next start.
    const QStringList items{"Small", "Medium", "Large", "Custom", "Auto"};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(combo->itemText(i), items[i]);
    QCOMPARE(combo->itemData(4, Qt::ToolTipRole).toString(),
             QStringLiteral("Auto: the program measures the blur from the picture."));
    QCOMPARE(window.findChild<QLabel*>("label")->text(), QStringLiteral("Blur size:"));
    QCOMPARE(window.findChild<QLabel*>("label_2")->text(), QStringLiteral("Height:"));
    QCOMPARE(window.findChild<QLabel*>("label_3")->text(), QStringLiteral("Width:"));
    QCOMPARE(window.findChild<QCheckBox*>("noiseCheckBox")->text(), QStringLiteral("Reduce noise"));
    QCOMPARE(window.findChild<QCheckBox*>("ringCheckBox")->text(),
             QStringLiteral("Reduce ringing"));
    auto* panel = window.findChild<QFrame*>("parameterFrame");
    QCOMPARE(panel->maximumHeight(), 27);
    // Looked up by type alone, so this finds a progress bar under any object name. A second bar in
    // the window would make the result depend on the order of the children.
    auto* progress = window.findChild<QProgressBar*>();
    QVERIFY(progress);
    // Nothing is running at start-up, so the bar is hidden.
    QVERIFY(progress->isHidden());
    QCOMPARE(progress->maximumSize(), QSize(120, 15));
    QCOMPARE(progress->maximum(), 100);
    // Checks the pointer first, because the next line dereferences it.
    QVERIFY(window.imageView());
    QVERIFY(window.imageView()->acceptDrops());
}

void TestMainWindow::actionTable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");  // empty: the text without '&' and "..."
    QTest::addColumn<QString>("shortcut");
    QTest::addColumn<bool>("checkable");
    QTest::addColumn<bool>("hasIcon");

    // The texts are compared with their '&' marks, so moving an Alt key mnemonic fails the row
    // just as a changed word does.
    QTest::newRow("start") << "actionStart" << "&Start..." << "Start deblur" << "Ctrl+R" << false
                           << true;
    QTest::newRow("open") << "actionOpen" << "&Open..." << "Open a file" << "Ctrl+O" << false
                          << true;
    QTest::newRow("save") << "actionSave" << "&Save..." << "Save the image" << "Ctrl+S" << false
                          << true;
    QTest::newRow("close file") << "actionCloseFile" << "&Close..." << "Close the file"
                                << "Ctrl+W" << false << true;
    // An empty shortcut becomes an empty QKeySequence, so the row demands that the action has no
    // shortcut at all.
    QTest::newRow("about") << "actionAbout" << "&About" << "" << "" << false << true;
    QTest::newRow("gpu") << "actionGpu" << "&GPU" << "" << "" << true << false;
    QTest::newRow("cpu") << "actionCpu" << "&CPU" << "" << "" << true << false;
    QTest::newRow("auto") << "actionAutoCompute" << "&Auto" << "" << "" << true << false;
    QTest::newRow("wizard") << "actionPopWizard" << "&Always popup the wizard" << "" << ""
                            << true << false;
    QTest::newRow("tool bar") << "actionShowToolbar" << "&Show tool bar" << "" << "" << true
                              << false;
    QTest::newRow("minimise") << "actionMinimize" << "&Minimize..." << "" << "" << false << true;
    QTest::newRow("maximise") << "actionMaximize" << "Maximize..." << "" << "" << false << true;
    QTest::newRow("exit") << "actionExit" << "Exit..." << "" << "Ctrl+Q" << false << true;
    QTest::newRow("save as") << "actionSaveAs" << "Save &as..." << "" << "Ctrl+D" << false
                             << false;
    QTest::newRow("zoom in") << "actionZoomIn" << "Zoom &in..." << "" << "Ctrl+]" << false
                             << true;
    QTest::newRow("zoom out") << "actionZoomOut" << "Zoom &out..." << "" << "Ctrl+[" << false
                              << true;
    QTest::newRow("undo") << "actionUndo" << "&Undo..." << "" << "Ctrl+Z" << false << true;
    QTest::newRow("shortcut keys") << "actionShortcutKeys" << "&Shortcut keys" << "" << ""
                                   << false << false;
    QTest::newRow("low") << "actionLow" << "&Low" << "" << "" << true << false;
    QTest::newRow("medium") << "actionMedium" << "&Medium" << "" << "" << true << false;
    QTest::newRow("high") << "actionHigh" << "&High" << "" << "" << true << false;
    QTest::newRow("cancel") << "actionCancel" << "&Cancel" << "Cancel the run" << "Esc" << false
                            << true;
    // The only row that is both checkable and has an icon: the action switches a mode on and off
    // and also sits on the tool bar.
    QTest::newRow("select region") << "actionSelectRegion" << "Select &Region" << "" << "Ctrl+E"
                                   << true << true;
    QTest::newRow("clear region") << "actionClearRegion" << "C&lear Region" << ""
                                  << "Ctrl+Shift+E" << false << false;
    QTest::newRow("export kernel") << "actionExportKernel" << "Export &Kernel..." << "" << ""
                                   << false << false;
    QTest::newRow("deblur with kernel") << "actionDeblurWithKernel" << "&Deblur with Kernel..."
                                        << "" << "" << false << false;
    QTest::newRow("standard") << "actionStandard" << "&Standard" << "" << "" << true << false;
    QTest::newRow("robust") << "actionRobust" << "&Robust" << "" << "" << true << false;
    QTest::newRow("jpeg quality") << "actionJpegQuality" << "&JPEG quality..." << "" << ""
                                  << false << false;
}

void TestMainWindow::actionTable()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);
    QFETCH(QString, shortcut);
    QFETCH(bool, checkable);
    QFETCH(bool, hasIcon);

    LucentoMain window;
    QAction* action = findAction(window, name);
    // Stops here when the name is unknown; every check below dereferences the action.
    QVERIFY2(action, qPrintable(name));
    QCOMPARE(action->text(), text);
    // A row with an empty tool tip makes no comparison here; only tips that differ from the text
    // are listed.
    if (!toolTip.isEmpty())
        QCOMPARE(action->toolTip(), toolTip);
    QCOMPARE(action->shortcut(), QKeySequence(shortcut));
    QCOMPARE(action->isCheckable(), checkable);
    QCOMPARE(!action->icon().isNull(), hasIcon);
    // An icon made from a file name counts as non-null even when the file cannot be loaded. Asking
    // for a 24 x 24 pixmap forces the load, so a picture absent from the resources fails here.
    if (hasIcon)
        QVERIFY2(!action->icon().pixmap(24, 24).isNull(), "icon resource does not render");
}

void TestMainWindow::menus_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("items");

    // The whole list is compared, so the order of the items and the places of the separators are
    // part of the test. An item added to a menu needs a new entry here.
    QTest::newRow("File") << "&File"
                          << QStringList{"&Open...|Ctrl+O", "&Close...|Ctrl+W", "-",
                                         "&Save...|Ctrl+S", "Save &as...|Ctrl+D", "-",
                                         "&Deblur with Kernel...|", "Export &Kernel...|", "-",
                                         "Exit...|Ctrl+Q"};
    QTest::newRow("Edit") << "&Edit"
                          << QStringList{"&Start...|Ctrl+R", "&Cancel|Esc", "-",
                                         "Select &Region|Ctrl+E", "C&lear Region|Ctrl+Shift+E",
                                         "-", "&Undo...|Ctrl+Z"};
    // Submenus appear only as "title>". What they hold is checked by their own rows below, which
    // look them up by title.
    QTest::newRow("Options") << "&Options"
                             << QStringList{"&Always popup the wizard|", "&Show tool bar|",
                                            "&Processor>", "&Quality>", "&Method>",
                                            "&JPEG quality...|"};
    QTest::newRow("Method") << "&Method" << QStringList{"&Standard|", "&Robust|"};
    QTest::newRow("Processor") << "&Processor" << QStringList{"&Auto|", "&CPU|", "&GPU|"};
    QTest::newRow("Quality") << "&Quality" << QStringList{"&Low|", "&Medium|", "&High|"};
    QTest::newRow("Help") << "&Help" << QStringList{"&Shortcut keys|", "&About|"};
}

void TestMainWindow::menus()
{
    QFETCH(QString, title);
    QFETCH(QStringList, items);

    LucentoMain window;
    QMenu* found = nullptr;
    // The search goes through all levels below the window, so submenus are found as well. When two
    // menus share a title, the later one in the list is used.
    for (QMenu* menu : window.findChildren<QMenu*>())
        if (menu->title() == title)
            found = menu;
    QVERIFY2(found, qPrintable(title));
    QCOMPARE(describe(found->actions()), items);
}

void TestMainWindow::menuBarsAndTitleButtons()
{
    LucentoMain window;
    QMenuBar* formBar = window.findChild<QMenuBar*>("menuBar");
    QVERIFY(formBar);
    QCOMPARE(window.menuBar(), formBar);
    // The form's menu bar holds no menus itself. It only carries two inner menu bars, one for the
    // menus and one for the window buttons.
    QVERIFY(formBar->actions().isEmpty());

    // Direct children only, so a menu bar nested deeper would not be counted. The size check below
    // also protects the at(1) access further down.
    const QList<QMenuBar*> bars = formBar->findChildren<QMenuBar*>(QString(),
                                                                    Qt::FindDirectChildrenOnly);
    QCOMPARE(bars.size(), 2);
    // Asking for the corner widget tells the two inner bars apart without relying on the order in
    // which they were created.
    auto* corner = qobject_cast<QMenuBar*>(formBar->cornerWidget(Qt::TopRightCorner));
    QVERIFY(corner && bars.contains(corner));
    QCOMPARE(describe(corner->actions()),
             (QStringList{"&Minimize...|", "Maximize...|", "Exit...|Ctrl+Q"}));

    // Exactly two bars exist and one of them is the corner bar, so the other one must hold the
    // menus.
    QMenuBar* menus = bars.at(0) == corner ? bars.at(1) : bars.at(0);
    QStringList titles;
    for (QAction* action : menus->actions())
        titles << action->text();
    QCOMPARE(titles, (QStringList{"&File", "&Edit", "&Options", "&Help"}));
}

void TestMainWindow::toolBarItems()
{
    LucentoMain window;
    auto* toolBar = window.findChild<QToolBar*>("toolBar");
    QCOMPARE(window.toolBarArea(toolBar), Qt::LeftToolBarArea);
    QCOMPARE(toolBar->windowTitle(), QStringLiteral("toolBar"));
    // The describe() text includes the shortcuts, so each button must show the same text and keys
    // as its menu item.
    QCOMPARE(describe(toolBar->actions()),
             (QStringList{"&Open...|Ctrl+O", "&Save...|Ctrl+S", "-", "Zoom &in...|Ctrl+]",
                          "Zoom &out...|Ctrl+[", "-", "Select &Region|Ctrl+E", "-", "&Undo...|Ctrl+Z",
                          "&Start...|Ctrl+R", "&Cancel|Esc"}));
}

void TestMainWindow::readyStateActions()
{
    LucentoMain window;
    QVERIFY(findAction(window, "actionOpen")->isEnabled());
    // No picture is loaded in the Ready state, so everything that saves, closes, processes, undoes
    // or zooms one must be off. Open is the way out of this state and stays on.
    for (const char* name : {"actionSave", "actionSaveAs", "actionCloseFile", "actionStart",
                             "actionUndo", "actionZoomIn", "actionZoomOut"})
        QVERIFY2(!findAction(window, name)->isEnabled(), name);
    for (const char* name : {"actionAbout", "actionShortcutKeys", "actionExit", "actionPopWizard",
                             "actionLow", "actionGpu"})
        QVERIFY2(findAction(window, name)->isEnabled(), name);
}

void TestMainWindow::qualityFollowsMenu()
{
    LucentoMain window;
    // High comes first because Low is already checked at start-up; beginning with Low would change
    // nothing. Low is triggered last, from Medium, so that it is a real change too.
    findAction(window, "actionHigh")->trigger();
    QCOMPARE(window.quality(), 3);
    QVERIFY(!findAction(window, "actionLow")->isChecked());
    findAction(window, "actionMedium")->trigger();
    QCOMPARE(window.quality(), 2);
    findAction(window, "actionLow")->trigger();
    QCOMPARE(window.quality(), 1);
    // The processor group is exclusive as well.
    findAction(window, "actionGpu")->trigger();
    // Auto was checked at start-up, so this shows that choosing GPU unchecked it and did not just
    // add a second check mark.
    QVERIFY(!findAction(window, "actionAutoCompute")->isChecked());
    QVERIFY(findAction(window, "actionGpu")->isChecked());
}

void TestMainWindow::toolBarFollowsOption()
{
    LucentoMain window;
    // Here the window has to be on screen, because isVisible() on the tool bar is true only when
    // its window is shown as well.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* toolBar = window.findChild<QToolBar*>("toolBar");
    QVERIFY(toolBar->isVisible());
    // Each trigger flips the check mark, which starts on: the first hides the bar and the second
    // brings it back.
    findAction(window, "actionShowToolbar")->trigger();
    QVERIFY(!toolBar->isVisible());
    findAction(window, "actionShowToolbar")->trigger();
    QVERIFY(toolBar->isVisible());
}

void TestMainWindow::dragMaximiseFromMenuBar()
{
    LucentoMain window;
    window.move(100, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QMenuBar* formBar = window.menuBar();
    // Read back after showing, not assumed to be (100, 80), because the window system may place
    // the window elsewhere. The distance checked below is relative to this point.
    const QPoint start = window.pos();

    // Drag from an empty spot of the menu bar: press at (600, 10), move to (650, 30).
    const QPoint grab(600, 10);
    // The events go straight to the menu bar, so they are handled before sendEvent returns and the
    // real mouse pointer plays no part. Local and global positions are both given, and must
    // describe the same point.
    QMouseEvent press(QEvent::MouseButtonPress, grab, formBar->mapToGlobal(grab), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(formBar, &press);
    const QPoint to(650, 30);
    // A move event names no button of its own; the held left button is in the second argument.
    // Without it this would be plain hovering and not a drag.
    QMouseEvent move(QEvent::MouseMove, to, formBar->mapToGlobal(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(formBar, &move);
    // The window follows the pointer by the same distance: 650 - 600 = 50 across and 30 - 10 = 20
    // down.
    QCOMPARE(window.pos(), start + QPoint(50, 20));
    QMouseEvent release(QEvent::MouseButtonRelease, to, formBar->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(formBar, &release);

    // After the release further moves do nothing.
    const QPoint afterDrag = window.pos();
    // The same move event again, still with the left button marked as held. Only the earlier
    // release can tell the menu bar that the drag is over, so the window must stay put.
    QApplication::sendEvent(formBar, &move);
    QCOMPARE(window.pos(), afterDrag);

    // Double-click maximises, and a maximised window does not drag.
    QMouseEvent twice(QEvent::MouseButtonDblClick, grab, formBar->mapToGlobal(grab),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(formBar, &twice);
    // Maximising may take effect only after the window system answers, so the state is polled
    // while events are processed. The same holds for going back below.
    QTRY_VERIFY(window.isMaximized());
    const QPoint maximisedPos = window.pos();
    QApplication::sendEvent(formBar, &press);
    QApplication::sendEvent(formBar, &move);
    QCOMPARE(window.pos(), maximisedPos);
    // Ends the press sent while maximised, so that the next double-click starts with no button
    // held.
    QApplication::sendEvent(formBar, &release);
    // The second double-click undoes the first and leaves the maximised state.
    QApplication::sendEvent(formBar, &twice);
    QTRY_VERIFY(!window.isMaximized());
}

void TestMainWindow::roundedFramelessWindow()
{
    LucentoMain window;
    QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(window.styleSheet().contains(QStringLiteral("QScrollBar::down-arrow")));

    // The format needs an alpha channel, and the picture starts fully transparent, so any pixel
    // that the window does not paint keeps alpha 0. That makes the corner test below meaningful.
    QImage picture(window.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    window.render(&picture, QPoint(), QRegion(), QWidget::DrawWindowBackground |
                                                      QWidget::DrawChildren);
    // The rounded corners stay see-through; the inside is covered.
    for (const QPoint corner : {QPoint(0, 0), QPoint(window.width() - 1, 0),
                                QPoint(0, window.height() - 1),
                                QPoint(window.width() - 1, window.height() - 1)})
        QVERIFY2(qAlpha(picture.pixel(corner)) < 128,
                 qPrintable(QStringLiteral("corner %1,%2").arg(corner.x()).arg(corner.y())));
    // The centre must be fully opaque, although the window itself has a translucent background.
    QCOMPARE(qAlpha(picture.pixel(window.width() / 2, window.height() / 2)), 255);
    // Two rows below the top edge, halfway across, must be opaque as well: the cut-away part is
    // limited to the corners and does not run along the edge.
    QCOMPARE(qAlpha(picture.pixel(window.width() / 2, 2)), 255);
}

void TestMainWindow::styleSheetRules()
{
    QFile file(QStringLiteral(":/qss/Resources/hello.qss"));
    QVERIFY(file.open(QFile::ReadOnly | QFile::Text));
    const QString sheet = QString::fromUtf8(file.readAll());
    LucentoMain window;
    // The window must use the resource unchanged, so the checks on the text below also hold for
    // what the window really applies.
    QCOMPARE(window.styleSheet(), sheet);

    QStringList selectors;
    // The first group takes everything up to the opening brace as the selector, the second the
    // body up to the closing brace. simplified() then folds line breaks and repeated spaces, and a
    // selector list with a comma stays one entry.
    const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
    for (auto it = rule.globalMatch(sheet); it.hasNext();)
        selectors << it.next().captured(1).simplified();
    // The order is compared too. Between rules of equal weight a style sheet lets the later one
    // win, so moving a rule can change the look.
    QCOMPARE(selectors,
             (QStringList{"QMenu", "QMenuBar", "QMenuBar::item", "QMenuBar::item:selected",
                          "QMenuBar::item:pressed", "QToolBar", "QStatusBar", "QProgressBar",
                          "QProgressBar::chunk", "QScrollBar:horizontal", "QScrollBar:vertical",
                          "QScrollBar::handle:horizontal", "QScrollBar::handle:vertical",
                          "QScrollBar::add-line:horizontal", "QScrollBar::add-line:vertical",
                          "QScrollBar::sub-line:horizontal", "QScrollBar::sub-line:vertical",
                          "QScrollBar::add-page, QScrollBar::sub-page", "QScrollBar::left-arrow",
                          "QScrollBar::right-arrow", "QScrollBar::up-arrow",
                          "QScrollBar::down-arrow"}));
    // Every picture the sheet names is compiled in.
    const QRegularExpression url(QStringLiteral("url\\((:[^)]+)\\)"));
    int urls = 0;
    // Only paths starting with ':' match, which are resource paths, and the captured part leaves
    // out the brackets. The loop counts the matches as it goes.
    for (auto it = url.globalMatch(sheet); it.hasNext(); ++urls) {
        const QString path = it.next().captured(1);
        QVERIFY2(QFile::exists(path), qPrintable(path));
    }
    // Without this count the loop above would pass on a sheet in which the pattern matches
    // nothing.
    QCOMPARE(urls, 4);
}

void TestMainWindow::aboutBoxes()
{
    LucentoMain window;
    BoxReader reader;
    reader.arm();
    findAction(window, "actionAbout")->trigger();
    QCOMPARE(reader.title, QStringLiteral("About"));
    // Only the beginning is compared word for word; the rest of the text is checked just for the
    // three credit headings below.
    QVERIFY(reader.text.startsWith(
        "<strong><font size = 5 >Lucento version 4.0.1</font></strong><br/>"
        "<font size = 3>2015.05.22 release</font><br/><br/>"));
    for (const char* credit : {"Algorithm Design:", "Development:", "User Interface:"})
        QVERIFY2(reader.text.contains(QLatin1String(credit)), credit);

    // The timer of the first arm() is used up, so the reader has to be armed again. Without it the
    // box would stay open and the trigger would not return.
    reader.arm();
    findAction(window, "actionShortcutKeys")->trigger();
    QCOMPARE(reader.title, QStringLiteral("Shortcut keys"));
    // The full text is compared, including the tabs that line up the keys. A shortcut changed in
    // the action table has to be changed here by hand as well.
    QCOMPARE(reader.text,
             QStringLiteral("Open file\t Ctrl + O\nSave file\t Ctrl + S\nClose file\t Ctrl + W\n"
                            "Zoom in\t Ctrl+]\nZoom out\t Ctrl+[\nRun deblur\t Ctrl + R\n"
                            "Cancel the run\t Esc\nSelect region\t Ctrl + E\n"
                            "Clear region\t Ctrl + Shift + E\n"
                            "Undo\t\t Ctrl + Z\nQuit program\t Ctrl + Q"));
}

void TestMainWindow::ctrlQClosesTheWindow()
{
    LucentoMain window;
    window.show();
    QApplication::setActiveWindow(&window);
    // Shortcuts reach only the active window, so the key press has to wait until the activation
    // has taken place.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The spy must exist before the key press, since it records only signals sent after its
    // creation.
    QSignalSpy exitSpy(findAction(window, "actionExit"), &QAction::triggered);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    // Exit is listed both in the File menu and in the corner bar, yet one key press has to trigger
    // it exactly once. A shortcut claimed by two separate actions would be ambiguous and trigger
    // neither.
    QCOMPARE(exitSpy.count(), 1);
    // The window lives on the stack and is still read here, so closing it may hide it but must not
    // delete it.
    QVERIFY(!window.isVisible());
}

// Supplies main() with a QApplication, which the widgets need, and runs the slots. The include
// below brings in the meta-object code, needed here because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
