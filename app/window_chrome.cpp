/*
 * Replaces the system's window frame by filtering the events of a main window and its menu bar.
 * The constructor sets the window's flags, builds the title buttons and then installs the filter
 * on both widgets. From there paint events lead to the backdrop and mouse events to a shared drag
 * handler, whose grab point lives from press to release.
 */
#include "app/window_chrome.h"

#include <QAction>
#include <QColor>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>

#include "app/lucento_main_form.h"

namespace {

constexpr int kCornerRadius = 5;

}  // namespace

WindowChrome::WindowChrome(QMainWindow* window, QMenuBar* menuBar)
    : QObject(window), m_window(window), m_menuBar(menuBar)
{
    window->ensurePolished();
    // This replaces all earlier window flags and hides a window already on screen, so the chrome
    // belongs before the first show().
    window->setWindowFlags(Qt::FramelessWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);

    QAction* minimizeAction = Ui::formAction(window, "actionMinimize", "minimize.svg");
    minimizeAction->setText(tr("&Minimize..."));
    connect(minimizeAction, &QAction::triggered, this, &WindowChrome::minimize);
    QAction* maximizeAction = Ui::formAction(window, "actionMaximize", "maximize.svg");
    maximizeAction->setText(tr("Maximize..."));
    connect(maximizeAction, &QAction::triggered, this, &WindowChrome::toggleMaximized);
    m_closeAction = Ui::formAction(window, "actionExit", "close.svg");
    m_closeAction->setText(tr("Exit..."));
    m_closeAction->setShortcut(QKeySequence(tr("Ctrl+Q")));
    connect(m_closeAction, &QAction::triggered, window, &QWidget::close);

    auto* titleButtons = new QMenuBar(menuBar);
    titleButtons->setObjectName(QStringLiteral("titleButtonsBar"));
    titleButtons->addAction(minimizeAction);
    titleButtons->addAction(maximizeAction);
    titleButtons->addAction(m_closeAction);
    menuBar->setCornerWidget(titleButtons, Qt::TopRightCorner);

    window->installEventFilter(this);
    menuBar->installEventFilter(this);
}

void WindowChrome::minimize()
{
    m_window->showMinimized();
}

void WindowChrome::toggleMaximized()
{
    if (m_window->isMaximized())
        m_window->showNormal();
    else
        m_window->showMaximized();
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        // The filter runs ahead of the window's own paint event, so what the window draws lands on
        // top of the backdrop.
        if (event->type() == QEvent::Paint)
            paintBackdrop();
        else
            handleMouse(event);
        // The window goes on with its own handling (tool bar separators).
        return false;
    }
    // The empty part of the menu bar drags and maximises like the background.
    if (watched == m_menuBar)
        return handleMouse(event);
    return false;
}

void WindowChrome::paintBackdrop()
{
    QPainter painter(m_window);
    const QColor backdrop(QStringLiteral("#666"));
    painter.setBrush(QBrush(backdrop));
    painter.setPen(QPen(backdrop));
    // A one-pixel outline reaches one pixel past the rectangle's size: at width 400 the rectangle
    // is 399 wide and the outline covers columns 0 to 399.
    painter.drawRoundedRect(0, 0, m_window->width() - 1, m_window->height() - 1, kCornerRadius,
                            kCornerRadius, Qt::AbsoluteSize);
}

bool WindowChrome::handleMouse(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Global coordinates stay valid while the window moves under the pointer. With the window
        // at (100, 50), a press at (130, 60) stores (30, 10); moving to (200, 90) then puts the
        // window at (170, 80). A maximised window stores no grab, so it can't be dragged.
        if (!m_window->isMaximized() && mouse->button() == Qt::LeftButton)
            m_grab = mouse->globalPos() - m_window->pos();
        return true;
    }
    case QEvent::MouseMove:
        if (m_grab)
            m_window->move(static_cast<QMouseEvent*>(event)->globalPos() - *m_grab);
        return true;
    case QEvent::MouseButtonRelease:
        m_grab.reset();
        return true;
    // Qt sends this in place of the second press, so no grab is set and the window stays put until
    // the next press.
    case QEvent::MouseButtonDblClick:
        toggleMaximized();
        return true;
    default:
        return false;
    }
}
