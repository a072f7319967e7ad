/*
 * Builds the main window's form in code and fills in its texts. setupUi creates the actions first,
 * then the central panel from the outside in, then the status, tool and menu bars, and leaves the
 * wording to retranslateUi. The two are tied together by the member pointers and by the entry
 * order of the blur-size box, so a new widget with a text needs a line in both. Ownership runs
 * through Qt parents and layouts, so nothing is deleted here.
 */
#include "app/lucento_main_form.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "deblur/pipeline.h"

namespace {

// Both dividers use this one sheet. Its selectors match object names, so renaming either frame
// below without changing the text here loses the colour.
const char* const kDividerStyle =
    "QFrame#dividerFrame,QFrame#paraDivider {\n\tbackground-color: #aaa;\n}";

// Spin box of the kernel size: odd steps, but any typed value in range.
QSpinBox* sizeSpinBox(QWidget* parent, const char* name, const QFont& font)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setFont(font);
    // The range is set before the value because setValue clamps to the range in force at that
    // moment.
    box->setMinimum(blur_limits::kMinSide);
    box->setMaximum(blur_limits::kMaxSide);
    // Steps start from the current value: 31 goes to 33 or 29, while a typed 32 goes on to 34, so
    // the arrows keep parity but do not enforce odd sizes.
    box->setSingleStep(2);
    box->setValue(31);
    return box;
}

}  // namespace

namespace Ui {

// The text is translated on each call, so a caller that keeps it has to ask again after a language
// change.
QString autoBlurHint()
{
    return QCoreApplication::translate("LucentoMainClass",
                                       "Auto: the program measures the blur from the picture.");
}

// The window becomes the action's parent and deletes it. The action is not placed in a menu or
// tool bar here, and it has no text until one is set.
QAction* formAction(QMainWindow* window, const char* name, const char* iconFile, bool checkable)
{
    auto* action = new QAction(window);
    action->setObjectName(QString::fromLatin1(name));
    action->setCheckable(checkable);
    // A null file name leaves the action without an icon, as for the checkable ones in setupUi.
    if (iconFile) {
        QIcon icon;
        // The name is appended to the resource folder, so "start.svg" is read from
        // ":/LucentoMain/Resources/start.svg".
        icon.addFile(QStringLiteral(":/LucentoMain/Resources/") + QString::fromLatin1(iconFile),
                     QSize(), QIcon::Normal, QIcon::Off);
        action->setIcon(icon);
    }
    return action;
}

// Call this once per window and before using the members, which are null until then. A second call
// would overwrite the pointers while the earlier objects still belong to the window.
void LucentoMainClass::setupUi(QMainWindow* window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("LucentoMainClass"));
    window->resize(1059, 720);
    window->setStyleSheet(QString());
    window->setDocumentMode(false);

    actionStart = formAction(window, "actionStart", "start.svg");
    actionOpen = formAction(window, "actionOpen", "browse.svg");
    actionSave = formAction(window, "actionSave", "save.svg");
    actionCloseFile = formAction(window, "actionCloseFile", "exit.svg");
    actionAbout = formAction(window, "actionAbout", "about.svg");
    // These five hold an on/off state. No exclusive group is set up here, so the form itself does
    // not make GPU and CPU exclude each other.
    actionGpu = formAction(window, "actionGpu", nullptr, true);
    actionCpu = formAction(window, "actionCpu", nullptr, true);
    actionAutoCompute = formAction(window, "actionAutoCompute", nullptr, true);
    actionPopWizard = formAction(window, "actionPopWizard", nullptr, true);
    actionShowToolbar = formAction(window, "actionShowToolbar", nullptr, true);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    verticalLayout_2 = new QVBoxLayout(centralWidget);
    // Without spacing or margins the divider line and the parameter strip touch each other and the
    // window's edges.
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    dividerFrame = new QFrame(centralWidget);
    dividerFrame->setObjectName(QStringLiteral("dividerFrame"));
    dividerFrame->setStyleSheet(QString::fromLatin1(kDividerStyle));
    dividerFrame->setFrameShape(QFrame::HLine);
    dividerFrame->setFrameShadow(QFrame::Sunken);
    dividerFrame->setLineWidth(1);
    verticalLayout_2->addWidget(dividerFrame);

    parameterFrame = new QFrame(centralWidget);
    parameterFrame->setObjectName(QStringLiteral("parameterFrame"));
    QSizePolicy framePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    framePolicy.setHorizontalStretch(1);
    framePolicy.setVerticalStretch(0);
    // A new QSizePolicy starts with this flag off, so it is copied from the frame before the
    // policy is replaced.
    framePolicy.setHeightForWidth(parameterFrame->sizePolicy().hasHeightForWidth());
    parameterFrame->setSizePolicy(framePolicy);
    parameterFrame->setMinimumSize(QSize(0, 0));
    // The width is Qt's largest widget size, meaning no limit; only the height is capped, at 27
    // pixels.
    parameterFrame->setMaximumSize(QSize(16777215, 27));
    // The name in the selector keeps the grey to this frame. A plain QFrame rule would also colour
    // its children, since QLabel is a QFrame too.
    parameterFrame->setStyleSheet(
        QStringLiteral("QFrame#parameterFrame{\n\t background-color:#aaaaaa;\n\t\n}"));
    parameterFrame->setFrameShape(QFrame::StyledPanel);
    parameterFrame->setFrameShadow(QFrame::Raised);

    horizontalLayout_2 = new QHBoxLayout(parameterFrame);
    horizontalLayout_2->setSpacing(6);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSizeConstraint(QLayout::SetMaximumSize);
    // -1 keeps the style's default margin on the left and right.
    horizontalLayout_2->setContentsMargins(-1, 1, -1, 3);

    QFont smallFont;
    smallFont.setPointSize(7);

    label = new QLabel(parameterFrame);
    label->setObjectName(QStringLiteral("label"));
    horizontalLayout_2->addWidget(label);

    blurSizeComboBox = new QComboBox(parameterFrame);
    // Five blank entries are added for retranslateUi to name by index. Their order is stored in
    // the settings: 0 to 2 are the presets, and 3 and 4 must stay equal to kCustomBlurSize and
    // kAutoBlurSize.
    blurSizeComboBox->addItem(QString());
    blurSizeComboBox->addItem(QString());
    blurSizeComboBox->addItem(QString());
    blurSizeComboBox->addItem(QString());
    blurSizeComboBox->addItem(QString());
    blurSizeComboBox->setObjectName(QStringLiteral("blurSizeComboBox"));
    blurSizeComboBox->setFont(smallFont);
    horizontalLayout_2->addWidget(blurSizeComboBox);

    label_2 = new QLabel(parameterFrame);
    label_2->setObjectName(QStringLiteral("label_2"));
    horizontalLayout_2->addWidget(label_2);

    heightSpinBox = sizeSpinBox(parameterFrame, "heightSpinBox", smallFont);
    horizontalLayout_2->addWidget(heightSpinBox);

    label_3 = new QLabel(parameterFrame);
    label_3->setObjectName(QStringLiteral("label_3"));
    horizontalLayout_2->addWidget(label_3);

    widthSpinBox = sizeSpinBox(parameterFrame, "widthSpinBox", smallFont);
    horizontalLayout_2->addWidget(widthSpinBox);

    paraDivider = new QFrame(parameterFrame);
    paraDivider->setObjectName(QStringLiteral("paraDivider"));
    paraDivider->setMinimumSize(QSize(0, 0));
    paraDivider->setSizeIncrement(QSize(0, 0));
    paraDivider->setBaseSize(QSize(0, 5));
    paraDivider->setStyleSheet(QString::fromLatin1(kDividerStyle));
    paraDivider->setFrameShape(QFrame::VLine);
    paraDivider->setFrameShadow(QFrame::Sunken);
    paraDivider->setLineWidth(1);
    horizontalLayout_2->addWidget(paraDivider);

    noiseCheckBox = new QCheckBox(parameterFrame);
    noiseCheckBox->setObjectName(QStringLiteral("noiseCheckBox"));
    horizontalLayout_2->addWidget(noiseCheckBox);

    ringCheckBox = new QCheckBox(parameterFrame);
    ringCheckBox->setObjectName(QStringLiteral("ringCheckBox"));
    horizontalLayout_2->addWidget(ringCheckBox);

    // Shown while Auto is the blur size.
    autoHintLabel = new QLabel(parameterFrame);
    autoHintLabel->setObjectName(QStringLiteral("autoHintLabel"));
    autoHintLabel->setFont(smallFont);
    // An explicitly hidden widget stays hidden when its parent is shown, and the layout reserves
    // no room for it.
    autoHintLabel->setVisible(false);
    horizontalLayout_2->addWidget(autoHintLabel);

    // The expanding spacer takes the leftover width, which keeps the controls together on the
    // left. It is not a QObject, so the layout owns it rather than a parent.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer);

    verticalLayout_2->addWidget(parameterFrame);
    window->setCentralWidget(centralWidget);

    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    window->setStatusBar(statusBar);

    toolBar = new QToolBar(window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    window->addToolBar(Qt::LeftToolBarArea, toolBar);

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 1059, 21));
    window->setMenuBar(menuBar);

    // This has to come after every widget and action is created, because it uses their pointers
    // unchecked.
    retranslateUi(window);
}

// It only sets texts, tips and shortcuts, so it can be run again after a language change without
// losing check states, spin box values or the chosen blur size.
void LucentoMainClass::retranslateUi(QMainWindow* window)
{
    // Looks a text up in the form's context; when no translation is loaded, the source text comes
    // back unchanged.
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("LucentoMainClass", text, nullptr);
    };
    window->setWindowTitle(tr("LucentoMain"));

    actionStart->setText(tr("&Start..."));
    actionStart->setToolTip(tr("Start deblur"));
    // The key sequence is translated as well, so a translation has to remain something
    // QKeySequence can parse.
    actionStart->setShortcut(QKeySequence(tr("Ctrl+R")));
    actionOpen->setText(tr("&Open..."));
    actionOpen->setToolTip(tr("Open a file"));
    actionOpen->setShortcut(QKeySequence(tr("Ctrl+O")));
    actionSave->setText(tr("&Save..."));
    actionSave->setToolTip(tr("Save the image"));
    actionSave->setShortcut(QKeySequence(tr("Ctrl+S")));
    actionCloseFile->setText(tr("&Close..."));
    actionCloseFile->setToolTip(tr("Close the file"));
    actionCloseFile->setShortcut(QKeySequence(tr("Ctrl+W")));
    actionAbout->setText(tr("&About"));
    actionGpu->setText(tr("&GPU"));
    actionCpu->setText(tr("&CPU"));
    actionAutoCompute->setText(tr("&Auto"));
    actionPopWizard->setText(tr("&Always popup the wizard"));
    actionShowToolbar->setText(tr("&Show tool bar"));

    label->setText(tr("Blur size:"));
    // Renaming by index keeps the current selection, which clearing and refilling the box would
    // not.
    blurSizeComboBox->setItemText(0, tr("Small"));
    blurSizeComboBox->setItemText(1, tr("Medium"));
    blurSizeComboBox->setItemText(2, tr("Large"));
    blurSizeComboBox->setItemText(3, tr("Custom"));
    blurSizeComboBox->setItemText(4, tr("Auto"));
    // The hint is attached to the Auto entry alone and shows when the pointer rests on it in the
    // list.
    blurSizeComboBox->setItemData(4, autoBlurHint(), Qt::ToolTipRole);
    autoHintLabel->setText(autoBlurHint());
    label_2->setText(tr("Height:"));
    // The suffix is display only: the box shows "31 px" while value() still gives 31.
    heightSpinBox->setSuffix(tr(" px"));
    label_3->setText(tr("Width:"));
    widthSpinBox->setSuffix(tr(" px"));
    noiseCheckBox->setText(tr("Reduce noise"));
    ringCheckBox->setText(tr("Reduce ringing"));

    toolBar->setWindowTitle(tr("toolBar"));
    toolBar->setToolTip(QString());
}

}  // namespace Ui
