#pragma once

#include <QWidget>

namespace corvane {

class Services;

// Stands in for the home page until it exists: shows this installation's state.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    PlaceholderPage(Services& services, QWidget* parent = nullptr);

private:
    Services& m_services;
};

} // namespace corvane
