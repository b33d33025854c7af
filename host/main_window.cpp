#include "main_window.h"

#include "core/channel_names.h"
#include "core/display_session.h"
#include "main.h"
#include "native/input_handler.h"
#include "native/system_integration.h"

namespace corvane {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), m_input(native::makeInputHandler(runningDisplaySession())) {
    resize(420, 720);
    // The messenger runs each handler on this thread, one call at a time, in call order.
    MethodChannel(inputChannel, &m_messenger)
        .setMethodCallHandler([input = m_input.get()](const QString& method, const QVariantMap& arguments) {
            return input->handle(method, arguments);
        });
    MethodChannel(systemChannel, &m_messenger).setMethodCallHandler(&native::SystemIntegration::handle);
}

MainWindow::~MainWindow() {
    // Calls still queued must not reach the injector once it is gone.
    MethodChannel(inputChannel, &m_messenger).setMethodCallHandler({});
    MethodChannel(systemChannel, &m_messenger).setMethodCallHandler({});
}

void MainWindow::start() {
    runApp(*this, m_messenger);
}

} // namespace corvane
