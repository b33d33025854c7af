#pragma once

#include "core/method_channel.h"

#include <QMainWindow>

namespace corvane {

// The program's one window: owns the messenger that the application talks to the native
// services through, and starts the application inside itself.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Registers the channels, then runs the application's entry.
    void start();

    MethodMessenger& messenger() { return m_messenger; }

private:
    MethodMessenger m_messenger;
};

} // namespace corvane
