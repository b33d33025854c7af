#pragma once

// Driving widgets the way assistive technology does: through their accessibility interfaces
// (what AT-SPI's doAction and the tree walk reach), not through clicks.
#include <QAbstractButton>
#include <QAccessible>
#include <QButtonGroup>
#include <QMenu>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QToolButton>

namespace corvane::test {

// Runs the named action of `object`'s accessibility interface; false when it offers no such action.
inline bool doAccessibleAction(QObject* object, const QString& action) {
    QAccessibleInterface* node = object ? QAccessible::queryAccessibleInterface(object) : nullptr;
    QAccessibleActionInterface* actions = node ? node->actionInterface() : nullptr;
    if (!actions || !actions->actionNames().contains(action))
        return false;
    actions->doAction(action);
    return true;
}

// "Toggle": what a screen reader does to a check box or a switch.
inline bool toggleAccessibly(QObject* object) {
    return doAccessibleAction(object, QAccessibleActionInterface::toggleAction());
}

// "Press": a button's action (Qt clicks it a moment later).
inline bool pressAccessibly(QObject* object) {
    return doAccessibleAction(object, QAccessibleActionInterface::pressAction());
}

// The first node on screen under `root` (depth first, root included) with this name and role, or
// null.
inline QAccessibleInterface* findAccessible(QAccessibleInterface* root, const QString& name,
                                            QAccessible::Role role, int depth = 0) {
    if (!root || depth > 40 || root->state().invisible)
        return nullptr;
    if (root->role() == role && root->text(QAccessible::Name) == name)
        return root;
    for (int i = 0; i < root->childCount(); ++i)
        if (QAccessibleInterface* found = findAccessible(root->child(i), name, role, depth + 1))
            return found;
    return nullptr;
}

// Every node on screen under `root` with this name and role.
inline QList<QAccessibleInterface*> findAllAccessible(QAccessibleInterface* root, const QString& name,
                                                      QAccessible::Role role, int depth = 0) {
    QList<QAccessibleInterface*> found;
    if (!root || depth > 40)
        return found;
    if (root->state().invisible)
        return found;
    if (root->role() == role && root->text(QAccessible::Name) == name)
        found.append(root);
    for (int i = 0; i < root->childCount(); ++i)
        found += findAllAccessible(root->child(i), name, role, depth + 1);
    return found;
}

namespace audit {

// QObject::receivers is protected: a pointer to it taken through a derived class may be used on
// any object.
struct Receivers : QObject {
    static int of(const QObject* object, const char* signal) {
        return (object->*(&Receivers::receivers))(signal);
    }
};

// Whether operating `button` reaches anything: something listens to the signal that its
// accessibility action emits ("Press" clicks, "Toggle" only toggles), or it opens a menu.
inline QString buttonActionProblem(QAbstractButton* button, const QStringList& actions) {
    if (auto* tool = qobject_cast<QToolButton*>(button); tool && tool->menu())
        return {};
    if (auto* push = qobject_cast<QPushButton*>(button); push && push->menu())
        return {};
    const QButtonGroup* group = button->group();
    const auto groupHears = [group](std::initializer_list<const char*> signals_) {
        if (!group)
            return false;
        for (const char* signal : signals_)
            if (Receivers::of(group, signal) > 0)
                return true;
        return false;
    };
    const int toggled = Receivers::of(button, SIGNAL(toggled(bool)));
    const int clicked = Receivers::of(button, SIGNAL(clicked(bool))) +
                        Receivers::of(button, SIGNAL(clicked())) + Receivers::of(button, SIGNAL(pressed())) +
                        Receivers::of(button, SIGNAL(released()));
    if (actions.contains(QAccessibleActionInterface::toggleAction()) && toggled == 0 &&
        !groupHears({SIGNAL(idToggled(int, bool)), SIGNAL(buttonToggled(QAbstractButton*, bool))}))
        return QStringLiteral("its \"Toggle\" changes a state nobody follows");
    if (actions.contains(QAccessibleActionInterface::pressAction()) && clicked + toggled == 0 &&
        !groupHears({SIGNAL(idClicked(int)), SIGNAL(buttonClicked(QAbstractButton*)),
                     SIGNAL(idToggled(int, bool)), SIGNAL(buttonToggled(QAbstractButton*, bool))}))
        return QStringLiteral("its \"Press\" reaches nothing");
    return {};
}

inline bool isControl(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::MenuItem:
    case QAccessible::PageTab:
    case QAccessible::Link:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::Table:
    case QAccessible::Tree:
        return true;
    default:
        return false;
    }
}

inline QString describe(QAccessibleInterface* node) {
    QObject* object = node->object();
    QString what = object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("?");
    if (object && !object->objectName().isEmpty())
        what += QLatin1Char('#') + object->objectName();
    for (QAccessibleInterface* up = node->parent(); up; up = up->parent())
        if (QObject* o = up->object(); o && !o->objectName().isEmpty()) {
            what += QStringLiteral(" in ") + o->objectName();
            break;
        }
    return what;
}

inline void walk(QAccessibleInterface* node, QStringList& defects, int depth) {
    if (!node || depth > 60 || node->state().invisible)
        return;
    const QAccessible::Role role = node->role();
    const QStringList actions =
        node->actionInterface() ? node->actionInterface()->actionNames() : QStringList();
    const bool operable = node->state().focusable || !actions.isEmpty();
    if (isControl(role) && operable && !node->state().disabled) {
        if (node->text(QAccessible::Name).trimmed().isEmpty())
            defects << QStringLiteral("%1 (role %2) has no name").arg(describe(node)).arg(int(role));
        if (auto* button = qobject_cast<QAbstractButton*>(node->object()))
            if (const QString problem = buttonActionProblem(button, actions); !problem.isEmpty())
                defects << QStringLiteral("%1 \"%2\": %3")
                               .arg(describe(node), node->text(QAccessible::Name), problem);
    }
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), defects, depth + 1);
}

} // namespace audit

// What a person using assistive technology would stumble on below `root` (its shown part): a
// control that can be focused or operated but has no name, and a button whose accessibility
// action reaches nothing. Empty when there is nothing to report.
inline QStringList accessibilityDefects(QObject* root) {
    QStringList defects;
    audit::walk(root ? QAccessible::queryAccessibleInterface(root) : nullptr, defects, 0);
    return defects;
}

} // namespace corvane::test
