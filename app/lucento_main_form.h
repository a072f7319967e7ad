#pragma once

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QMenuBar;
class QSpacerItem;
class QSpinBox;
class QStatusBar;
class QToolBar;
class QVBoxLayout;
class QString;
class QWidget;

namespace Ui {

// The main window's form: widgets and form actions, built in code in the
// way a Designer form would build them. Texts are translated in the context
// "LucentoMainClass".
class LucentoMainClass {
public:
    QAction* actionStart = nullptr;
    QAction* actionOpen = nullptr;
    QAction* actionSave = nullptr;
    QAction* actionCloseFile = nullptr;
    QAction* actionAbout = nullptr;
    QAction* actionGpu = nullptr;
    QAction* actionCpu = nullptr;
    QAction* actionAutoCompute = nullptr;
    QAction* actionPopWizard = nullptr;
    QAction* actionShowToolbar = nullptr;

    QWidget* centralWidget = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QFrame* dividerFrame = nullptr;
    QFrame* parameterFrame = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QComboBox* blurSizeComboBox = nullptr;
    QLabel* label_2 = nullptr;
    QSpinBox* heightSpinBox = nullptr;
    QLabel* label_3 = nullptr;
    QSpinBox* widthSpinBox = nullptr;
    QFrame* paraDivider = nullptr;
    QCheckBox* noiseCheckBox = nullptr;
    QCheckBox* ringCheckBox = nullptr;
    QLabel* autoHintLabel = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QStatusBar* statusBar = nullptr;
    QToolBar* toolBar = nullptr;
    QMenuBar* menuBar = nullptr;

    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};

// The one line that says what the Auto blur size does, for the panel and
// the wizard.
QString autoBlurHint();

// An action of the window with its object name and, when given, its icon
// from the program's resources.
QAction* formAction(QMainWindow* window, const char* name, const char* iconFile = nullptr,
                    bool checkable = false);

}  // namespace Ui
