#include "main_window.h"

#include "main.h"

namespace corvane {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) { resize(420, 720); }

MainWindow::~MainWindow() = default;

void MainWindow::start() { runApp(*this, m_messenger); }

} // namespace corvane
