#include "main_window.h"

#include "core/build_settings.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Answered before any display is opened, so scripts and packages can ask which build this is.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("corvane %s\n", corvane::build::version);
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setApplicationVersion(QString::fromUtf8(corvane::build::version));
    // The installed desktop entry: the desktop shows its name and icon for the window.
    QApplication::setDesktopFileName(QStringLiteral("app.corvane.Corvane"));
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
