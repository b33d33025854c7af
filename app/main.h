#pragma once

#include <QWidget>

#include <memory>

class QMainWindow;

namespace corvane {

class MethodMessenger;
class Services;

// The root application object: holds the services for the whole run and shows the home screen.
class CorvaneApp : public QWidget {
    Q_OBJECT
public:
    CorvaneApp(std::unique_ptr<Services> services, QWidget* parent = nullptr);
    ~CorvaneApp() override;

    Services& services() const { return *m_services; }

private:
    std::unique_ptr<Services> m_services;
};

// The entry of the application, called by the program once its main window and its channels
// exist: builds the services and the root application object inside the window, then starts
// the services without waiting for them.
CorvaneApp* runApp(QMainWindow& window, MethodMessenger& messenger);

} // namespace corvane
