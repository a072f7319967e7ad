#pragma once

#include <QObject>
#include <QPoint>

#include <optional>

class QAction;
class QEvent;
class QMainWindow;
class QMenuBar;

// The frame of a window without the system's title bar. It draws the
// rounded backdrop, moves the window when its background or the empty part
// of its menu bar is dragged, maximises and restores it on a double click,
// and puts the title buttons (minimise, maximise, close) into the menu
// bar's top-right corner. The buttons' actions are children of the window.
class WindowChrome : public QObject {
    Q_OBJECT

public:
    // Makes `window` frameless and see-through outside the backdrop.
    WindowChrome(QMainWindow* window, QMenuBar* menuBar);

    // The close button's action (Ctrl+Q), for the window's menus as well.
    QAction* closeAction() const { return m_closeAction; }

public slots:
    void minimize();
    void toggleMaximized();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paintBackdrop();
    // Mouse handling shared by the window and its menu bar; true when used.
    bool handleMouse(QEvent* event);

    QMainWindow* m_window;
    QMenuBar* m_menuBar;
    QAction* m_closeAction = nullptr;
    // Where the window was grabbed, relative to its top-left corner; none
    // while no drag goes on.
    std::optional<QPoint> m_grab;
};
