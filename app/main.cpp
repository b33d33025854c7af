#include "main.h"

#include "services.h"
#include "ui/placeholder_page.h"

#include <QMainWindow>
#include <QVBoxLayout>

namespace corvane {

CorvaneApp::CorvaneApp(std::unique_ptr<Services> services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new PlaceholderPage(*m_services, this));
}

CorvaneApp::~CorvaneApp() = default;

CorvaneApp* runApp(QMainWindow& window, MethodMessenger& messenger) {
    window.setWindowTitle(QStringLiteral("Corvane"));
    auto* app = new CorvaneApp(std::make_unique<Services>(&messenger), &window);
    window.setCentralWidget(app);
    window.show();
    window.raise();
    window.activateWindow();
    app->services().start();
    return app;
}

} // namespace corvane
