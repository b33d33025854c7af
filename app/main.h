#pragma once

#include <QWidget>

#include <memory>

class QMainWindow;
class QStackedWidget;

namespace corvane {

class MethodMessenger;
class Services;

// The root application object: holds the services for the whole run and shows the pages. Full-page
// routes are the pages of one stack; the home page is its first page and is never removed.
class CorvaneApp : public QWidget {
    Q_OBJECT
public:
    CorvaneApp(std::unique_ptr<Services> services, QWidget* parent = nullptr);
    ~CorvaneApp() override;

    Services& services() const { return *m_services; }
    QStackedWidget* stack() const { return m_stack; }
    QWidget* homePage() const;

    // Shows `page` above the current one; the stack owns it from here on.
    void push(QWidget* page);
    // Removes `page` (wherever it is in the stack) and shows the page below; the caller deletes it.
    void pop(QWidget* page);

    // The root application object that holds `widget`, or null.
    static CorvaneApp* of(const QWidget* widget);

private:
    std::unique_ptr<Services> m_services;
    QStackedWidget* m_stack;
};

// The entry of the application, called by the program once its main window and its channels
// exist: themes the application, prepares the window, builds the services and the root
// application object inside the window, then starts the services without waiting for them.
CorvaneApp* runApp(QMainWindow& window, MethodMessenger& messenger);

} // namespace corvane
