#pragma once

#include "core/method_channel.h"

#include <QMainWindow>

#include <memory>

namespace corvane {

namespace native {
class InputHandler;
}

// The program's one window: owns the native input injector and the messenger the application
// talks to the native services through, and starts the application inside itself.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Creates the native injector for the desktop session it runs in and answers `corvane/input` and
    // `corvane/system` on the messenger from here on, so the channels work before (and without) start().
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Runs the application's entry inside the window.
    void start();

    MethodMessenger& messenger() { return m_messenger; }
    native::InputHandler& input() { return *m_input; }

private:
    MethodMessenger m_messenger;
    std::unique_ptr<native::InputHandler> m_input;
};

} // namespace corvane
