#pragma once

#include "core/observable.h"

#include <QWidget>

class QLabel;

namespace corvane {

class Services;

// Stands in for the home page until it exists: shows this installation's ID and its state.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    PlaceholderPage(Services& services, QWidget* parent = nullptr);

private:
    void refresh();

    Services& m_services;
    QLabel* m_id = nullptr;
    QLabel* m_status = nullptr;
    Subscription m_idChanges;
    Subscription m_noticeChanges;
};

} // namespace corvane
