/*
 * Builds the widget tree the application lives in. runApp makes a CorvaneApp the central widget of
 * the main window, and that widget holds the services and a page stack with the home page at index
 * 0. push and pop change what lies above the home page, and of leads from a widget inside a page
 * back to the root.
 */
#include "main.h"

#include "desktop/session_window.h"
#include "services.h"
#include "ui/common/theme.h"
#include "ui/home/home_page.h"

#include <QApplication>
#include <QMainWindow>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace corvane {

CorvaneApp::CorvaneApp(std::unique_ptr<Services> services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_stack(new QStackedWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    m_stack->addWidget(new HomePage(*m_services, m_stack));
}

CorvaneApp::~CorvaneApp() = default;

QWidget* CorvaneApp::homePage() const {
    return m_stack->widget(0);
}

void CorvaneApp::push(QWidget* page) {
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    page->setFocus();
}

void CorvaneApp::pop(QWidget* page) {
    const int index = m_stack->indexOf(page);
    // Covers -1, a page not in the stack, and 0, the home page.
    if (index <= 0)
        return;
    m_stack->removeWidget(page);
    // removeWidget leaves the page a child of the stack, which would still delete it.
    page->setParent(nullptr);
    m_stack->setCurrentIndex(m_stack->count() - 1);
}

CorvaneApp* CorvaneApp::of(const QWidget* widget) {
    for (const QObject* o = widget; o; o = o->parent())
        if (auto* app = qobject_cast<const CorvaneApp*>(o))
            return const_cast<CorvaneApp*>(app);
    return nullptr;
}

CorvaneApp* runApp(QMainWindow& window, MethodMessenger& messenger) {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        theme::buildTheme(*application);
    SessionWindow::init(&window);
    auto* app = new CorvaneApp(std::make_unique<Services>(&messenger), &window);
    window.setCentralWidget(app);
    // Nobody waits: the home page follows the services' state as they start.
    app->services().start();
    return app;
}

} // namespace corvane
