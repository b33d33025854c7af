#include "ui/placeholder_page.h"

#include "services.h"

#include <QLabel>
#include <QVBoxLayout>

namespace corvane {

PlaceholderPage::PlaceholderPage(Services& services, QWidget* parent) : QWidget(parent), m_services(services) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Corvane"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(font.pointSize() * 2);
    font.setBold(true);
    title->setFont(font);
    layout->addStretch();
    layout->addWidget(title);
    layout->addStretch();
}

} // namespace corvane
