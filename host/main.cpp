#include "main_window.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setQuitOnLastWindowClosed(true);
    corvane::MainWindow window;
    // When two instances run side by side (scripts/run, the end-to-end test), each title says
    // which is which, whatever title the application gives its window.
    const QString label = qEnvironmentVariable("CORVANE_INSTANCE_LABEL");
    const QString suffix = QStringLiteral(" — ") + label;
    const auto labelTitle = [&window, &label, &suffix] {
        if (!label.isEmpty() && !window.windowTitle().endsWith(suffix))
            window.setWindowTitle(window.windowTitle() + suffix);
    };
    QObject::connect(&window, &QWidget::windowTitleChanged, &window, labelTitle);
    window.start();
    labelTitle();
    return QApplication::exec();
}
